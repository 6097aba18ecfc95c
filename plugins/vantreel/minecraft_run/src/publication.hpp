// The publication stage inside a Minecraft helper run: its container is the
// mod writer. The writer's steps land with the mod writer area; until then
// a publication stops before anything is written.
#pragma once

#include <cstdint>
#include <expected>

#include "core/json_events.hpp"
#include "ombrel/frames.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/steam_helper/journal.hpp"

namespace vantreel::minecraft_run {

// The create body of the mod writer of `run`, or the writerUnavailable
// error of a publication that cannot be prepared.
std::expected<core::json::Value, ombrel::BridgeError> build_publication_container(
    const DockerContext& context, const minecraft_helper::Run& run, const steam_helper::Journal& journal,
    std::uint32_t uid, std::uint32_t gid);

// "受管发布前核对失败：" and the causes, joined by ": ".
ombrel::BridgeError writer_unavailable(std::string_view causes);

}  // namespace vantreel::minecraft_run
