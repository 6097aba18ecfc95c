// The helper container recipe.
#include <string>
#include <utility>

#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/steam/helper_bind.hpp"
#include "vantreel/steam/image.hpp"
#include "vantreel/steam_run/run.hpp"

namespace vantreel::steam_run {

using steam::check_helper_bind_path;
using steam::is_sha256_image_id;
using steam::kHelperBindRefused;

// Turns a helper stage and its inputs into the description of one container: the install directory
// SteamCMD is told to use, the create body, and the labels and name built from the ids. Nothing
// here talks to the Engine. The install directory is a path inside the container, so it must lie
// under one of the two mount targets that the body sets up.
std::optional<std::string> steam_install_dir(const steam_helper::Stage& stage) {
  if (const auto* download = std::get_if<steam_helper::stage::Download>(&stage)) {
    return std::string(download->root_layout ? kHelperData : kHelperServer);
  }
  if (std::holds_alternative<steam_helper::stage::Login>(stage) ||
      std::holds_alternative<steam_helper::stage::VerifyLogin>(stage)) {
    return std::string(kHelperHome);
  }
  return std::nullopt;
}

engine::EngineResult<engine::HelperCreateBody> build_steam_helper_create_body(
    std::string image_id, std::string_view home, const std::vector<std::string>& arguments,
    std::map<std::string, std::string> labels, const std::optional<std::string>& claimed_dir, std::uint32_t uid,
    std::uint32_t gid, bool interactive) {
  if (!is_sha256_image_id(image_id)) {
    return std::unexpected(engine::DockerError::invalid(std::string(kImageIdRefused)));
  }
  // The home is mounted for each helper; the claimed directory is added only when the stage has
  // one.
  std::vector<engine::HelperMount> mounts;
  auto home_bind = check_helper_bind_path(home, kHelperHome);
  if (!home_bind) return std::unexpected(engine::DockerError::invalid(std::string(kHelperBindRefused)));
  mounts.push_back(std::move(*home_bind));
  if (claimed_dir) {
    auto data_bind = check_helper_bind_path(*claimed_dir, kHelperData);
    if (!data_bind) return std::unexpected(engine::DockerError::invalid(std::string(kHelperBindRefused)));
    mounts.push_back(std::move(*data_bind));
  }

  engine::HelperCreateBody body;
  body.image = std::move(image_id);
  body.entrypoint = "/bin/sh";
  // With sh -c, the word after the script becomes $0, so the first SteamCMD argument arrives as
  // $1.
  body.cmd = {"-c", std::string(kSteamSetupScript), "zelk-steam"};
  body.cmd.insert(body.cmd.end(), arguments.begin(), arguments.end());
  body.user = std::to_string(uid) + ":" + std::to_string(gid);
  body.env = {"HOME=/var/lib/zelk-steam", "USER=zelk-steam", "LANG=C.UTF-8"};
  body.working_dir = std::string(kHelperHome);
  body.tty = true;
  body.open_stdin = interactive;
  body.stdin_once = interactive;
  body.labels = std::move(labels);
  // The container must outlive its process, because the run reads the exit code from it before
  // removing it.
  body.host_config.auto_remove = false;
  // The Engine keeps no copy of the output; it reaches only an attached stream.
  body.host_config.log_config.type = "none";
  body.host_config.mounts = std::move(mounts);
  return body;
}

std::map<std::string, std::string> steam_helper_labels(const core::Uuid& node, const core::Uuid& nonce) {
  return {{std::string(helper_control::kSteamNodeLabel), node.str()},
          {std::string(helper_control::kSteamHelperLabel), nonce.str()}};
}

std::string steam_helper_name(const core::Uuid& nonce) { return std::string(kSteamHelperPrefix) + nonce.str(); }

}  // namespace vantreel::steam_run
