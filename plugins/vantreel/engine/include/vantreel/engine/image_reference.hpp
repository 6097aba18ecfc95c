// Image references and digests: a repository with an explicit tag, its full
// form (always naming the registry) and short form (never naming the
// default registry). Two references name the same image when their short
// forms (or, where a caller says so, full forms) are equal byte for byte.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_events.hpp"

namespace vantreel::engine {

inline constexpr std::string_view kDefaultRegistryHost = "docker.io";
inline constexpr std::string_view kLegacyIndexHost = "index.docker.io";

struct ImageReference {
  std::string_view repository;
  std::string_view tag;
};

// None unless the text is a repository, ":" and a tag.
std::optional<ImageReference> parse_image_reference(std::string_view text);
std::string normalize_image_reference(std::string_view text);
std::string strip_default_registry(std::string_view text);
// "sha256:" and 64 lower-case hex digits.
bool is_sha256_digest(std::string_view text);
// 1 to 256 bytes, no Unicode white space, no control character.
bool is_plain_token(std::string_view text);
// The first entry of `repo_digests` that is "{name}@{digest}" of the same
// repository (by short form), starting at `from`; `index` receives its place.
std::optional<std::string> same_image_reference(const core::json::Value& repo_digests, std::string_view repository,
                                                std::size_t from = 0, std::size_t* index = nullptr);

// Checks an image inspect reply against the requested reference; gives
// {digests, id, platform, reference} or the refusal message.
std::expected<core::json::Value, std::string> verify_image_inspect(std::string_view reference,
                                                                   const core::json::Value& inspect);

}  // namespace vantreel::engine
