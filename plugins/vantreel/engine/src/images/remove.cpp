// The removal checks and the removal exchange.
#include <algorithm>

#include <fmt/format.h>

#include "transport/connection.hpp"
#include "transport/keep_alive.hpp"
#include "vantreel/engine/image_reference.hpp"
#include "vantreel/engine/images/pull.hpp"
#include "vantreel/engine/images/remove.hpp"

namespace vantreel::engine {

namespace json = core::json;
namespace asio = boost::asio;
using transport::Clock;
using transport::EngineConnection;

namespace {

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A null pointer or a non-string value counts as unequal, so the result of member can be passed in
// directly.
bool text_equals(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

// Used for checks that could not be completed before the delete; its counterpart below is for
// failures once the delete may have taken effect.
DockerError unavailable() { return DockerError::protocol(std::string(kImageUnavailable)); }
DockerError outcome_unknown() { return DockerError::uncertain(std::string(kImageOutcomeUnknown)); }

// The repository of a full reference.
std::string repository_of(std::string_view full_tag) {
  auto parsed = parse_image_reference(full_tag);
  return parsed ? std::string(parsed->repository) : std::string();
}

}  // namespace

// One unreadable tag rejects the whole list, because skipping it would hide a tag from the later
// checks. Tags come back normalized so that plain string comparison works; an empty array gives an
// empty list.
EngineResult<std::vector<std::string>> read_repo_tags(const json::Value& inspect) {
  const json::Value* tags = member(inspect, "RepoTags");
  if (tags == nullptr || !tags->is_array()) return std::unexpected(unavailable());
  std::vector<std::string> out;
  for (const auto& tag : *tags) {
    if (!tag.is_string() || !parse_image_reference(tag.get_ref<const std::string&>())) {
      return std::unexpected(unavailable());
    }
    out.push_back(normalize_image_reference(tag.get_ref<const std::string&>()));
  }
  return out;
}

// Tells whether a listed container uses the image. The scan goes on after a match, so a malformed
// entry anywhere still turns the answer into an error. No containers means not used.
EngineResult<bool> read_container_image_ids(const json::Value& containers, std::string_view image_id) {
  if (!containers.is_array()) return std::unexpected(unavailable());
  bool used = false;
  for (const auto& entry : containers) {
    const json::Value* id = member(entry, "ImageID");
    if (id == nullptr || !id->is_string() || !is_sha256_digest(id->get_ref<const std::string&>())) {
      return std::unexpected(unavailable());
    }
    if (id->get_ref<const std::string&>() == image_id) used = true;
  }
  return used;
}

namespace {

// Decides whether an instance's image text depends on the tag to be removed. Text without '@' is
// tried as a name and then as an image id; text with '@' is compared by repository and digest.
bool refers_to_image(std::string_view x, const RemoveRequest& remove, std::string_view verified_tag,
                     const json::Value& inspect, const std::vector<std::string>& image_tags) {
  const auto at = x.find('@');
  if (at == std::string_view::npos) {
    // Text that does not parse as a full reference gets ":latest", the tag Docker assumes for a
    // bare name.
    const std::string full = parse_image_reference(x) ? normalize_image_reference(x)
                                                      : normalize_image_reference(x) + ":latest";
    if (full == verified_tag) return true;
    // An id is tied to this tag only if it is the image's sole tag; with others left, the image
    // stays and the id still resolves.
    if (image_tags.size() != 1 || image_tags.front() != verified_tag) return false;
    std::string_view short_id = x;
    if (short_id.size() > 6 && short_id.starts_with("sha256:")) short_id.remove_prefix(7);
    // Skips the "sha256:" prefix, so the expected id must carry it; substr throws on text shorter
    // than seven characters. An instance value of "sha256:4f5" is cut to "4f5" and matches if the
    // hex part begins with it.
    const std::string_view hex = std::string_view(remove.expected_image_id).substr(7);
    // A value that is empty after the cut would be a prefix of everything, so it is ruled out.
    return !short_id.empty() && hex.starts_with(short_id);
  }
  const std::string_view name = x.substr(0, at);
  const std::string_view digest = x.substr(at + 1);
  const std::string repository = repository_of(verified_tag);
  // The same suffix stands on both sides, so this comes down to comparing the repositories.
  if (normalize_image_reference(name) + ":latest" != repository + ":latest") return false;
  // Another tag in the same repository is taken to keep the digest reference usable, so removing
  // this one does not count against it.
  for (const auto& tag : image_tags) {
    if (tag != verified_tag && repository_of(tag) == repository) return false;
  }
  const json::Value* digests = member(inspect, "RepoDigests");
  if (digests == nullptr || !digests->is_array()) return false;
  // One RepoDigests entry must match in both halves; the right digest under another repository is
  // not enough.
  return std::ranges::any_of(*digests, [&](const json::Value& entry) {
    if (!entry.is_string()) return false;
    const std::string_view text = entry.get_ref<const std::string&>();
    const auto split = text.find('@');
    if (split == std::string_view::npos) return false;
    return text.substr(split + 1) == digest &&
           normalize_image_reference(text.substr(0, split)) + ":latest" == repository + ":latest";
  });
}

}  // namespace

// One dependent instance is enough to block the removal; an empty list blocks nothing.
bool match_verified_tag(const std::vector<std::string>& instance_images, const RemoveRequest& remove,
                        std::string_view verified_tag, const json::Value& inspect,
                        const std::vector<std::string>& image_tags) {
  return std::ranges::any_of(instance_images, [&](const std::string& image) {
    return refers_to_image(image, remove, verified_tag, inspect, image_tags);
  });
}

// Accepts a delete reply only if each element is understood and fits the request. The verified tag
// must be reported as untagged, and any deletions must include the expected image and occur only
// when no other tags exist.
bool check_image_removal_reply(const json::Value& reply, const RemoveRequest& remove, std::string_view verified_tag,
                               bool other_tags_exist) {
  // An empty reply proves nothing, so it is refused.
  if (!reply.is_array() || reply.empty()) return false;
  const std::string repository = repository_of(verified_tag);
  bool untagged = false;
  bool deletion_seen = false;
  bool deleted = false;
  for (const auto& element : reply) {
    if (!element.is_object() || element.size() != 1) return false;
    const auto only = element.begin();
    const std::string& key = only.key();
    const json::Value& value = only.value();
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (key == "Untagged") {
      if (normalize_image_reference(text) == verified_tag) {
        untagged = true;
        continue;
      }
      // Besides the verified tag, only digest references of the same repository may be untagged;
      // losing any other tag makes the reply unacceptable.
      const auto at = text.find('@');
      if (at == std::string::npos) return false;
      if (normalize_image_reference(std::string_view(text).substr(0, at)) + ":latest" != repository + ":latest" ||
          !is_sha256_digest(std::string_view(text).substr(at + 1))) {
        return false;
      }
    } else if (key == "Deleted") {
      if (!is_sha256_digest(text)) return false;
      // Kept apart from deleted because the reply may list other digests too: two entries of which
      // one is the expected id set both flags, while only foreign ids set just this one.
      deletion_seen = true;
      if (text == remove.expected_image_id) deleted = true;
    } else {
      return false;
    }
  }
  if (!untagged) return false;
  // Untagged plus Deleted with the expected id passes for a sole tag but fails if other tags
  // exist, since the image should then have stayed. An untag without deletions passes in both
  // cases.
  if (deletion_seen) return !other_tags_exist && deleted;
  return true;
}

// Order and extra entries in the second list do not matter, and an empty first list passes.
bool all_listed_in(const std::vector<std::string>& items, const std::vector<std::string>& among) {
  return std::ranges::all_of(items, [&](const std::string& item) { return contains(among, item); });
}

json::Value removal_result(const RemoveRequest& remove) {
  json::Value out = json::Value::object();
  out["engineId"] = remove.engine_id;
  out["id"] = remove.expected_image_id;
  // Echoes the reference as the caller wrote it, not the normalized form used for the checks.
  out["reference"] = remove.reference;
  out["removed"] = true;
  return out;
}

namespace {

struct Targets {
  std::string info;
  std::string containers;
  std::string reference;
  std::string image;
  std::string remove;
};

// Builds every path before a connection is opened, so a path that cannot be formed fails with
// nothing sent. The first failure in array order is returned.
EngineResult<Targets> removal_targets(const EngineClient& client, const RemoveRequest& remove, std::string_view full) {
  const std::string encoded = percent_encode_query(full);
  Targets t;
  auto info = versioned_path(client, "/info");
  auto containers = versioned_path(client, "/containers/json?all=1");
  auto reference = versioned_path(client, "/images/" + encoded + "/json");
  auto image = versioned_path(client, "/images/" + percent_encode_query(remove.expected_image_id) + "/json");
  // Deletes by tag, not by id, so other tags of the image can survive. force=false lets the Engine
  // refuse an image in use, and noprune=true keeps untagged parent images.
  auto del = versioned_path(client, "/images/" + encoded + "?force=false&noprune=true");
  for (auto* r : {&info, &containers, &reference, &image, &del}) {
    if (!*r) return std::unexpected(std::move(r->error()));
  }
  t.info = std::move(*info);
  t.containers = std::move(*containers);
  t.reference = std::move(*reference);
  t.image = std::move(*image);
  t.remove = std::move(*del);
  return t;
}

// The checks before the delete; the other tags, in full form.
asio::awaitable<EngineResult<std::vector<std::string>>> remove_image_exchange(
    EngineConnection& connection, const RemoveRequest& remove, const std::string& verified_tag, const Targets& targets,
    const std::vector<std::string>& instance_images) {
  // The Engine is identified first, and the later requests stay on this socket so that their
  // answers come from the same Engine.
  transport::JsonReply info = co_await transport::read_json_reply(connection, targets.info);
  if (!info.value || !info.value->has_value()) {
    co_return std::unexpected(DockerError::protocol(std::string(kImageEngineChanged)));
  }
  if (auto refused = read_info_platform(**info.value, remove.engine_id)) {
    co_return std::unexpected(DockerError::protocol(*refused));
  }
  if (!info.reusable) co_return std::unexpected(unavailable());

  transport::JsonReply containers = co_await transport::read_json_reply(connection, targets.containers);
  // This listing is judged only after the image id is confirmed below, but the connection must
  // already be fit for the next request.
  if (!containers.value || !containers.value->has_value() || !containers.reusable) {
    co_return std::unexpected(unavailable());
  }

  transport::JsonReply image = co_await transport::read_json_reply(connection, targets.reference);
  if (!image.value) co_return std::unexpected(unavailable());
  if (!image.value->has_value()) co_return std::unexpected(DockerError::protocol(std::string(kImageMissing)));
  const json::Value& inspect = **image.value;
  auto tags = read_repo_tags(inspect);
  if (!tags) co_return std::unexpected(std::move(tags.error()));
  // The tag must still be present and still point to the expected id; if it has moved, the delete
  // would hit an image the caller did not choose.
  if (!contains(*tags, verified_tag) || !text_equals(member(inspect, "Id"), remove.expected_image_id)) {
    co_return std::unexpected(DockerError::protocol(std::string(kImageChanged)));
  }
  auto used = read_container_image_ids(**containers.value, remove.expected_image_id);
  if (!used) co_return std::unexpected(std::move(used.error()));
  // Containers are matched by image id, instances by their configured image text; either one
  // blocks the delete.
  if (*used || match_verified_tag(instance_images, remove, verified_tag, inspect, *tags)) {
    co_return std::unexpected(DockerError::protocol(std::string(kImageInUse)));
  }
  // Tested last so that a definite finding such as missing, changed or in use is reported even
  // when the connection is closing; only the delete still needs it.
  if (!image.reusable) co_return std::unexpected(unavailable());
  std::vector<std::string> others;
  // These tags must outlive the delete, and prove_removal looks for them afterwards.
  for (auto& tag : *tags) {
    if (tag != verified_tag) others.push_back(std::move(tag));
  }
  co_return others;
}

struct DeleteReply {
  unsigned status = 0;
  std::string body;
  bool reusable = false;
};

asio::awaitable<EngineResult<DeleteReply>> send_delete(EngineConnection& connection, const std::string& target) {
  auto request = transport::build_keep_alive_request(Method::Delete, target);
  // Nothing has been sent yet, so this error is passed on as it is. From the send onwards each
  // failure becomes an unknown outcome.
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto parser = co_await transport::send_on_connection(connection, *request);
  if (!parser) co_return std::unexpected(outcome_unknown());
  DeleteReply reply;
  // Recorded without judging it, because a 409 also needs the lookup that follows before it can be
  // explained.
  reply.status = (*parser)->get().result_int();
  auto body = co_await transport::collect_limited_body(connection, **parser, kMaxReplyBody);
  if (!body) co_return std::unexpected(outcome_unknown());
  reply.body = std::move(*body);
  reply.reusable = transport::connection_reusable(**parser);
  co_return reply;
}

// The judgement after the delete; every unproven outcome is unknown.
asio::awaitable<EngineResult<json::Value>> prove_removal(EngineConnection& connection, const RemoveRequest& remove,
                                                         const std::string& verified_tag, const Targets& targets,
                                                         const std::vector<std::string>& kept,
                                                         const DeleteReply& reply) {
  // The follow-up lookup must use the same connection, or it might question another Engine.
  if (!reply.reusable) co_return std::unexpected(outcome_unknown());
  transport::JsonReply lookup = co_await transport::read_json_reply(connection, targets.reference);
  if (!lookup.value) co_return std::unexpected(outcome_unknown());
  // A conflict is reported as in use only if the lookup shows the same id, the tag and the other
  // tags still in place; otherwise something changed and the outcome is unknown.
  if (reply.status == 409) {
    if (!lookup.value->has_value()) co_return std::unexpected(outcome_unknown());
    const json::Value& inspect = **lookup.value;
    auto tags = read_repo_tags(inspect);
    if (text_equals(member(inspect, "Id"), remove.expected_image_id) && tags && contains(*tags, verified_tag) &&
        all_listed_in(kept, *tags)) {
      co_return std::unexpected(DockerError::protocol(std::string(kImageInUse)));
    }
    co_return std::unexpected(outcome_unknown());
  }
  if (reply.status != 200) co_return std::unexpected(outcome_unknown());
  auto elements = json::parse_value(reply.body);
  // Two proofs are needed: a well-formed reply that fits the request, and a lookup by tag that now
  // finds nothing.
  if (!elements || !elements->is_array() ||
      !check_image_removal_reply(*elements, remove, verified_tag, !kept.empty()) || lookup.value->has_value()) {
    co_return std::unexpected(outcome_unknown());
  }
  // With no other tags there is nothing further to look for. Otherwise the image is looked up by
  // id to show that it survived.
  if (kept.empty()) co_return removal_result(remove);
  if (!lookup.reusable) co_return std::unexpected(outcome_unknown());
  transport::JsonReply by_id = co_await transport::read_json_reply(connection, targets.image);
  if (!by_id.value || !by_id.value->has_value()) co_return std::unexpected(outcome_unknown());
  const json::Value& inspect = **by_id.value;
  auto tags = read_repo_tags(inspect);
  // If a:1 was removed and a:2 kept, the image must still have its id, list a:2 and no longer list
  // a:1. Tags added in the meantime are tolerated.
  if (!tags || !text_equals(member(inspect, "Id"), remove.expected_image_id) || contains(*tags, verified_tag) ||
      !all_listed_in(kept, *tags)) {
    co_return std::unexpected(outcome_unknown());
  }
  co_return removal_result(remove);
}

asio::awaitable<EngineResult<json::Value>> remove_on_connection(EngineConnection& connection,
                                                                const EngineClient& client, const RemoveRequest& remove,
                                                                const std::string& verified_tag,
                                                                const Targets& targets,
                                                                const std::vector<std::string>& instance_images) {
  // The checks are held to one request timeout, or to the remaining total if that is shorter.
  const auto bound = std::min(connection.deadline,
                              Clock::now() + std::chrono::duration_cast<Clock::duration>(client.request_timeout()));
  connection.stream.expires_at(bound);
  auto kept = co_await remove_image_exchange(connection, remove, verified_tag, targets, instance_images);
  // Gives the delete and its proof the rest of the full time; it must be set back before the
  // delete is sent.
  connection.stream.expires_at(connection.deadline);
  // Comes before the error test, so a late check ends as unavailable whatever it found, and a late
  // success does not lead to a delete.
  if (Clock::now() >= bound) co_return std::unexpected(unavailable());
  if (!kept) co_return std::unexpected(std::move(kept.error()));

  // From here on the delete may have taken effect.
  auto reply = co_await send_delete(connection, targets.remove);
  EngineResult<json::Value> outcome = std::unexpected(outcome_unknown());
  if (reply) {
    outcome = co_await prove_removal(connection, remove, verified_tag, targets, *kept, *reply);
  } else {
    outcome = std::unexpected(std::move(reply.error()));
  }
  // Only an uncertain error is reworded as a timeout, and it stays uncertain; definite answers
  // such as in use are kept even past the deadline.
  if (!outcome && outcome.error().kind() == DockerErrorKind::Uncertain && Clock::now() >= connection.deadline) {
    co_return std::unexpected(DockerError::uncertain(std::string(transport::kReplyTimeout)));
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<EngineResult<json::Value>> remove_image_within(const EngineClient& client, const RemoveRequest& remove,
                                                               std::vector<std::string> instance_images,
                                                               std::chrono::nanoseconds timeout) {
  const std::string verified_tag = normalize_image_reference(remove.reference);
  auto targets = removal_targets(client, remove, verified_tag);
  if (!targets) co_return std::unexpected(std::move(targets.error()));
  auto exchange = [&](EngineConnection& connection) -> asio::awaitable<EngineResult<json::Value>> {
    // Hands out references to locals of this coroutine, which remain alive because the exchange is
    // awaited below.
    return remove_on_connection(connection, client, remove, verified_tag, *targets, instance_images);
  };
  co_return co_await transport::run_engine_exchange(client, timeout, exchange);
}

asio::awaitable<EngineResult<json::Value>> remove_image(const EngineClient& client, const RemoveRequest& remove,
                                                        std::vector<std::string> instance_images) {
  co_return co_await remove_image_within(client, remove, std::move(instance_images), kRemoveTimeout);
}

}  // namespace vantreel::engine
