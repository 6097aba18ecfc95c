/*
 * Turns the Engine's image list into entries, and the entries into the JSON objects of the
 * image.list result. Reading is all or nothing: a summary of the wrong shape or a bad id gives an
 * error and no partial list. Writing cannot report an error, so it relies on the checks made while
 * reading.
 */
#include "vantreel/images/image_list.hpp"

#include "vantreel/engine/image_reference.hpp"
#include "vantreel/engine/transport/request.hpp"

namespace vantreel::images {

namespace json = core::json;
using engine::DockerError;

engine::EngineResult<std::vector<ImageEntry>> read_image_list(std::string_view body) {
  auto value = engine::decode_engine_value(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_array()) return std::unexpected(engine::decode_failure("expected a list of ImageSummary"));
  std::vector<ImageEntry> out;
  for (const auto& summary : *value) {
    if (!summary.is_object()) return std::unexpected(engine::decode_failure("expected struct ImageSummary"));
    auto id = summary.find("Id");
    if (id == summary.end() || !id->is_string()) return std::unexpected(engine::decode_failure("missing field `Id`"));
    ImageEntry entry;
    entry.id = id->get<std::string>();
    // A null or missing list leaves `tags` empty, while any other type that is not an array is an
    // error.
    if (auto tags = summary.find("RepoTags"); tags != summary.end() && !tags->is_null()) {
      if (!tags->is_array()) return std::unexpected(engine::decode_failure("`RepoTags` is not a list"));
      for (const auto& tag : *tags) {
        if (!tag.is_string()) return std::unexpected(engine::decode_failure("`RepoTags` holds a non-string"));
        entry.tags.push_back(tag.get<std::string>());
      }
    }
    out.push_back(std::move(entry));
  }
  // Ids are checked only after the whole list is read, so a malformed later summary is reported
  // ahead of an invalid id in an earlier one.
  for (const auto& entry : out) {
    if (!engine::is_sha256_digest(entry.id)) return std::unexpected(DockerError::protocol(std::string(kBadListedImageId)));
  }
  return out;
}

// Takes the entries by value to move their strings out, and leaves alone what `out` already holds.
void image_list_entries_to_json(std::vector<ImageEntry> entries, std::vector<Value>& out) {
  for (auto& entry : entries) {
    Value object = Value::object();
    object["id"] = std::move(entry.id);
    object["tags"] = std::move(entry.tags);
    out.push_back(std::move(object));
  }
}

}  // namespace vantreel::images
