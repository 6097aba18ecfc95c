#include "publication.hpp"

#include "vantreel/minecraft_run/run.hpp"

namespace vantreel::minecraft_run {

namespace {
constexpr std::string_view kWriterNotProvided = "Docker 插件尚未提供模组写入器";
}  // namespace

ombrel::BridgeError writer_unavailable(std::string_view causes) {
  return ombrel::BridgeError{"writerUnavailable", std::string(kWriterUnavailablePrefix) + std::string(causes)};
}

std::expected<core::json::Value, ombrel::BridgeError> build_publication_container(const DockerContext&,
                                                                                  const minecraft_helper::Run&,
                                                                                  const steam_helper::Journal&,
                                                                                  std::uint32_t, std::uint32_t) {
  return std::unexpected(writer_unavailable(kWriterNotProvided));
}

}  // namespace vantreel::minecraft_run
