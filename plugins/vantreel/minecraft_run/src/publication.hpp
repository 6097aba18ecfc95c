// The publication stage inside a Minecraft helper run: its container is the
// mod writer (mod_writer/). The prepared publication holds the claim lock
// and the pinned descriptors until the run ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "core/json_events.hpp"
#include "ombrel/frames.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/helper_control/failure.hpp"
#include "vantreel/helper_control/relay.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"
#include "vantreel/minecraft_run/wait.hpp"
#include "vantreel/mod_writer/publication.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel::minecraft_run {

inline constexpr std::string_view kCallerLeftBeforeCommit = "发布前原调用已断开";

struct Publication {
  mod_writer::PublicationContext context;
  mod_writer::PublishRequest request;
  mod_writer::InstanceCheck check;
  core::json::Value body;  // the writer's create body
};

// The instance check of a publication on this worker: the maintenance
// verification of the instance, its data directory mounted at /data.
mod_writer::InstanceCheck publication_instance_check(std::shared_ptr<DockerContext> context);

// Prepares the publication of `run` and builds the writer's body from the
// verified image. A failed preparation is writerUnavailable, a failed body
// the before-create helperFailed.
ombrel::Async<std::expected<std::shared_ptr<Publication>, ombrel::BridgeError>> prepare_publication(
    std::shared_ptr<DockerContext> context, const minecraft_helper::Run& run, const std::string& image_id,
    const std::map<std::string, std::string>& labels);

// The created writer before it is attached: its actual mounts, then the
// re-verification of the target.
ombrel::Async<helper_control::HelperResult<>> check_publication_before_attach(
    const Publication& publication, const engine::InspectedContainer& container);

struct PublicationWait {
  WaitEnd end;
  std::optional<std::uint64_t> committed;  // the commit line was sent for this inode
};

// The mounts once more, then the commit exchange raced against the caller
// (a cancel ends the wait; any other packet or the caller's end is a lost
// caller); once committed, the writer's output is read to its end as for a
// helper. The deadline bounds all of it.
ombrel::Async<PublicationWait> wait_publication(const Publication& publication,
                                                const engine::InspectedContainer& container,
                                                ombrel::BridgeStream caller,
                                                std::shared_ptr<helper_control::HelperStreamIo> writer,
                                                std::chrono::seconds timeout);

// "受管发布前核对失败：" and the causes, joined by ": ".
ombrel::BridgeError writer_unavailable(std::string_view causes);

}  // namespace vantreel::minecraft_run
