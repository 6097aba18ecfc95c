/*
 * Builds the JSON body that creates a helper container, which checks a Java runtime and, for
 * Fabric and Forge, then runs a staged installer. An installer stage first has its host paths
 * checked, and the paths that pass become the two bind mounts; a probe skips those checks and gets
 * no mount and no network. The stage also decides the arguments that follow the Java check in the
 * command. Failures come back as text, and no container is started here.
 */
#include "vantreel/minecraft_helper/recipe.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "sorvane/leases.hpp"
#include "vantreel/minecraft_helper/claim.hpp"
#include "vantreel/state/private_files.hpp"

namespace vantreel::minecraft_helper {
namespace {

using core::json::Value;
using Failure = std::unexpected<std::string>;

// realpath with a null buffer returns memory from malloc, which must go back through free and not
// delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

std::expected<std::string, std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return Failure(last_os_text());
  return std::string(resolved.get());
}

// Comparing components instead of bytes lets "/srv/one/" match "/srv/one".
bool same_components(std::string_view a, std::string_view b) {
  return core::path_components(a) == core::path_components(b);
}

// `inner` is `outer` or lies below it, by whole components.
bool at_or_under(std::string_view inner, std::string_view outer) {
  const auto in = core::path_components(inner);
  const auto out = core::path_components(outer);
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

// The installer path and /data must match the mount targets set below. An empty list, as for a
// probe, makes the script stop after its version check.
std::vector<std::string> stage_arguments(const Stage& stage) {
  if (std::holds_alternative<stage::Forge>(stage)) {
    return {"-jar", std::string(kInstallerTarget), "--installServer", "/data"};
  }
  if (const auto* fabric = std::get_if<stage::Fabric>(&stage)) {
    return {"-jar",       std::string(kInstallerTarget), "server",  "-dir", "/data", "-mcversion",
            fabric->minecraft_version, "-loader", fabric->loader, "-downloadMinecraft"};
  }
  return {};
}

struct HelperMounts {
  std::string directory;
  std::string installer;
};

// The host paths an installer helper sees, checked.
std::expected<HelperMounts, std::string> check_installer_paths(const Run& run, const std::filesystem::path& state_dir,
                                                                std::string_view socket_path, std::uint32_t uid) {
  auto scope = sorvane::resolve_maintenance_scope(run.directory);
  if (!scope) return Failure(scope.error().full_text());
  // A resolved path that differs from the requested one means a symbolic link was followed, so the
  // request is refused rather than mounted elsewhere.
  if (!same_components(scope->path, run.directory)) return Failure(std::string(kDirectoryRedirected));

  struct stat st {};
  if (::lstat(scope->path.c_str(), &st) != 0) return Failure(last_os_text());
  if (!S_ISDIR(st.st_mode)) return Failure(std::string(kDirectoryRedirected));

  auto socket = canonical_path(std::string(socket_path));
  if (!socket) return Failure(std::move(socket.error()));

  // The state directory as given and, when it resolves, as it resolves.
  std::vector<std::string> state_forms{state_dir.string()};
  // The instance path is already resolved, so a state directory reached through a link would not
  // match by its given form alone. If it does not resolve, only the given form is compared.
  if (auto resolved = canonical_path(state_dir.string())) state_forms.push_back(std::move(*resolved));
  for (const auto& state : state_forms) {
    // Both directions matter: with state in /srv/node, the directory /srv would contain it and
    // /srv/node/x would lie inside it. /srv/node2 passes, as whole components are compared.
    if (at_or_under(scope->path, state) || at_or_under(state, scope->path)) {
      return Failure(std::string(kMountExposesState));
    }
  }
  if (at_or_under(*socket, scope->path)) return Failure(std::string(kMountExposesState));

  const std::string installer = staged_installer_path(state_dir, run.task_id).string();
  if (::lstat(installer.c_str(), &st) != 0) return Failure(last_os_text());
  // lstat does not follow a final link, so a symbolic link fails the regular file test. The owner
  // must be the uid that the container runs as.
  if (!S_ISREG(st.st_mode) || st.st_uid != uid) return Failure(std::string(kInstallerRefused));
  auto canonical_installer = canonical_path(installer);
  if (!canonical_installer) return Failure(std::move(canonical_installer.error()));
  // lstat only covers the last component; this comparison catches a link in a parent directory. It
  // also means state_dir itself must be given in resolved form, or installer stages are refused.
  if (!same_components(*canonical_installer, installer)) return Failure(std::string(kInstallerRefused));

  // Mount sources travel as JSON strings.
  if (!core::is_valid_utf8(scope->path) || !core::is_valid_utf8(installer)) return Failure(std::string(kPathNotUtf8));
  return HelperMounts{std::move(scope->path), installer};
}

}  // namespace

// The name depends on the nonce alone, so a repeated nonce gives the same container name.
std::string minecraft_helper_name(const core::Uuid& nonce) { return "zelk-minecraft-" + nonce.str(); }

std::map<std::string, std::string> minecraft_helper_labels(const core::Uuid& node_id, const Run& run) {
  return {{std::string(kNodeLabel), node_id.str()},
          {std::string(kHelperLabel), run.nonce.str()},
          {std::string(kTaskLabel), run.task_id.str()}};
}

std::filesystem::path staged_installer_path(const std::filesystem::path& state_dir, const core::Uuid& task_id) {
  return staging_dir(state_dir, task_id) / kInstallerName;
}

std::expected<Value, std::string> create_minecraft_helper_container(const Run& run,
                                                                    const std::filesystem::path& state_dir,
                                                                    std::string_view socket_path,
                                                                    std::map<std::string, std::string> labels,
                                                                    std::uint32_t uid, std::uint32_t gid) {
  if (std::holds_alternative<stage::PublishMod>(run.stage)) {
    return Failure(std::string("a publication runs the mod writer, not a helper"));
  }
  const bool probe = std::holds_alternative<stage::Probe>(run.stage);

  // Starting from an array makes a probe send an empty list, not null.
  Value mounts = Value::array();
  if (!probe) {
    auto paths = check_installer_paths(run, state_dir, socket_path, uid);
    if (!paths) return Failure(std::move(paths.error()));
    mounts.push_back(Value{{"Type", "bind"},
                           {"Source", std::move(paths->directory)},
                           {"Target", "/data"},
                           {"ReadOnly", false},
                           {"BindOptions", Value{{"NonRecursive", true}}}});
    mounts.push_back(Value{{"Type", "bind"},
                           {"Source", std::move(paths->installer)},
                           {"Target", std::string(kInstallerTarget)},
                           {"ReadOnly", true}});
  }

  // After -c and the script, sh takes the next word as $0, so the Java path is $1 and the major is
  // $2. The script shifts those two away and passes the rest to Java, so the order here is fixed.
  Value cmd = Value::array({"-c", std::string(kJavaCheckScript), "zelk-minecraft",
                            fmt::format("/usr/local/bin/java{}", run.java_major), fmt::format("{}", run.java_major)});
  for (auto& argument : stage_arguments(run.stage)) cmd.push_back(std::move(argument));

  // An empty label map still has to become an object, which a default value would not be.
  Value label_object = Value::object();
  for (auto& [key, value] : labels) label_object[key] = std::move(value);

  Value body = Value::object();
  body["Image"] = run.expected_image_id;
  body["Entrypoint"] = Value::array({"/bin/sh"});
  body["Cmd"] = std::move(cmd);
  body["User"] = fmt::format("{}:{}", uid, gid);
  body["WorkingDir"] = probe ? "/" : "/data";
  body["Env"] = Value::array({"HOME=/tmp"});
  body["Tty"] = true;
  body["OpenStdin"] = false;
  body["Labels"] = std::move(label_object);
  // Without AutoRemove the stopped container stays, so its exit code can still be read. The log
  // driver "none" stores no output. Only the installer stages get a network.
  body["HostConfig"] = Value{{"AutoRemove", false},
                             {"LogConfig", Value{{"Type", "none"}}},
                             {"Mounts", std::move(mounts)},
                             {"NetworkMode", probe ? "none" : "bridge"},
                             {"CapDrop", Value::array({"ALL"})},
                             {"SecurityOpt", Value::array({"no-new-privileges"})}};
  return body;
}

}  // namespace vantreel::minecraft_helper
