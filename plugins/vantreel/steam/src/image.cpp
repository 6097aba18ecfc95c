/*
 * Finds the Steam image in two steps: it lists the local images and settles on one id by tag, then
 * inspects that id to prove the platform. The first failure ends the coroutine, so the inspect
 * request is sent only after a clean, unambiguous match. The overload without references fills in
 * the build's own and hands over to the other.
 */
#include "vantreel/steam/image.hpp"

#include <algorithm>
#include <utility>

#include "vantreel/engine/records.hpp"
#include "vantreel/engine/transport/request.hpp"
#include "vantreel/steam/mounts.hpp"

namespace vantreel::steam {

bool is_sha256_image_id(std::string_view id) {
  constexpr std::string_view prefix = "sha256:";
  // The length must be 7 + 64 = 71, which also keeps the iterator arithmetic below in range.
  if (id.size() != prefix.size() + 64 || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin() + prefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

boost::asio::awaitable<engine::EngineResult<std::optional<std::string>>> check_steam_image(
    const engine::EngineClient& client, std::string full_reference, std::string short_reference) {
  using Result = engine::EngineResult<std::optional<std::string>>;
  auto list_path = engine::versioned_path(client, "/images/json");
  if (!list_path) co_return Result(std::unexpected(std::move(list_path.error())));
  auto listed = co_await engine::engine_get(client, std::move(*list_path));
  if (!listed) co_return Result(std::unexpected(std::move(listed.error())));
  auto entries = engine::read_image_list(listed->body);
  if (!entries) co_return Result(std::unexpected(std::move(entries.error())));

  // All ids are checked before any tag is looked at, so a malformed id on an unrelated image also
  // fails the call.
  for (const engine::ImageSummary& entry : *entries) {
    if (!is_sha256_image_id(entry.id)) {
      co_return Result(std::unexpected(engine::DockerError::protocol(std::string(kImageListBadId))));
    }
  }
  std::optional<std::string> matched;
  for (const engine::ImageSummary& entry : *entries) {
    const bool carries = std::any_of(entry.repo_tags.begin(), entry.repo_tags.end(), [&](const std::string& tag) {
      return tag == short_reference || tag == full_reference;
    });
    if (!carries) continue;
    // Entries that repeat the same id are accepted, for instance one with the full tag and one
    // with the short; only a different id is ambiguous.
    if (!matched) {
      matched = entry.id;
    } else if (*matched != entry.id) {
      co_return Result(std::unexpected(engine::DockerError::protocol(std::string(kSteamImageAmbiguous))));
    }
  }
  // No match is a success without a value, not an error.
  if (!matched) co_return Result(std::optional<std::string>{});

  // Asked by id and not by tag, so a tag moved since the listing cannot switch the image being
  // examined.
  auto inspect_path = engine::versioned_path(client, "/images/" + engine::percent_encode_query(*matched) + "/json");
  if (!inspect_path) co_return Result(std::unexpected(std::move(inspect_path.error())));
  auto inspected = co_await engine::engine_get(client, std::move(*inspect_path));
  if (!inspected) co_return Result(std::unexpected(std::move(inspected.error())));
  auto image = engine::read_image_inspect(inspected->body);
  if (!image) co_return Result(std::unexpected(std::move(image.error())));
  if (image->id != *matched) {
    co_return Result(std::unexpected(engine::DockerError::protocol(std::string(kSteamImageInspectMismatch))));
  }
  if (image->os != "linux" || image->architecture != "amd64") {
    co_return Result(std::unexpected(engine::DockerError::protocol(std::string(kSteamImagePlatform))));
  }
  co_return Result(std::move(matched));
}

boost::asio::awaitable<engine::EngineResult<std::optional<std::string>>> check_steam_image(
    const engine::EngineClient& client) {
  // The strings are moved into the inner coroutine's own parameters; the client is only referenced
  // and must outlive the await.
  std::string full = steam_image_full_reference();
  std::string short_form = steam_image_short_reference();
  co_return co_await check_steam_image(client, std::move(full), std::move(short_form));
}

}  // namespace vantreel::steam
