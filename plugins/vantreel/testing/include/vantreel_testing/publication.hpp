// A staged mod publication as the node agent leaves it: the claim, the
// candidate JAR, the install and deployment records and the task's lease,
// for an instance directory whose loader folder belongs to another account.
//
// The write-denial probe only passes when this process cannot write into
// the folder, so the tests that prepare a publication run without
// CAP_DAC_OVERRIDE in their effective set (WithoutDacOverride; effective
// capabilities are per thread, so the coroutines run on the test's own
// thread) and the folder belongs to kFolderUid:kFolderGid, not to root.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "core/json_events.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "ombrel_testing/runtime.hpp"
#include "sorvane/leases.hpp"
#include "vantreel/mod_writer/publication.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {

namespace fs = std::filesystem;
using core::json::Value;

// chown takes plain numbers, so no account needs to exist under these ids.
inline constexpr uid_t kFolderUid = 4321;
inline constexpr gid_t kFolderGid = 4322;

// Lowers CAP_DAC_OVERRIDE from the calling thread's effective set and
// raises it again when it goes (it stays permitted).
class WithoutDacOverride {
 public:
  // Guards do not nest: the end of an inner one raises the capability while the outer one still
  // stands.
  WithoutDacOverride() { set(false); }
  ~WithoutDacOverride() { set(true); }
  WithoutDacOverride(const WithoutDacOverride&) = delete;
  WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

  // Reads the thread's present sets and changes one effective bit, since capset replaces the sets
  // as a whole and would otherwise drop the rest. Raising works only while the capability is still
  // permitted, which lowering leaves alone.
  static void set(bool on) {
    // Pid 0 names the calling thread. Version 3 of the interface carries its bits in two 32-bit
    // halves, hence the array of two; CAP_DAC_OVERRIDE is number 1, so its bit is 1u << 1 = 2 in
    // data[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ::syscall(SYS_capget, &header, data);
    if (on) {
      data[0].effective |= 1u << CAP_DAC_OVERRIDE;
    } else {
      data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    }
    ::syscall(SYS_capset, &header, data);
  }
};

// Resolves the directory as it is at the call; the constructor therefore calls it after making the
// root and the folder.
inline std::string scope_json(const fs::path& dir) {
  return *sorvane::serialize_scope(*sorvane::resolve_maintenance_scope(dir.string()));
}

inline constexpr std::string_view kEngineId = "TEST:ENGINE:0001";
inline constexpr std::string_view kImageId = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// The constructor fills `request` and the four JSON values so that they agree with each other,
// then writes the values to disk. To test a mismatch, change one of them, call write() again and
// then prepare(). prepare() passes on `request` itself, so a change there does not reach the claim
// on disk.
struct StagedPublication {
  explicit StagedPublication(std::string jar_bytes = "PK\x03\x04 mod bytes")
      : jar(std::move(jar_bytes)) {
    // The task id comes first: staging(), install_path() and the claim are built from it.
    request.task_id = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
    request.nonce = *core::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
    request.engine_id = std::string(kEngineId);
    request.expected_image_id = std::string(kImageId);
    request.directory = (base / "instance").string();
    request.java_major = 21;
    request.stage = minecraft_helper::stage::PublishMod{};
    request.timeout_seconds = 120;
    instance_id = *core::Uuid::parse("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");
    // create_directories applies the umask, so the exact mode is set with chmod afterwards.
    fs::create_directories(state());
    ::chmod(state().c_str(), 0700);
    // Makes the root as well, as the folder's parent. Mode 0755 lets only the owner write, so a
    // process of another uid is refused once it lacks CAP_DAC_OVERRIDE.
    fs::create_directories(folder());
    ::chown(folder().c_str(), kFolderUid, kFolderGid);
    ::chmod(folder().c_str(), 0755);
    fs::create_directories(staging());
    fs::create_directories(data() / "mods");
    fs::create_directories(data() / "deployments");
    fs::create_directories(state() / "sorvane");
    // An ordinary empty file, not a socket: the path exists but nothing can connect to it.
    vantreel::testing::write_file(base / "docker.sock", "", 0600);
    engine_socket = (base / "docker.sock").string();

    claim = Value{{"taskId", request.task_id.str()},
                  {"nonce", request.nonce.str()},
                  {"engineId", request.engine_id},
                  {"expectedImageId", request.expected_image_id},
                  {"directory", request.directory},
                  {"javaMajor", 21},
                  {"stage", {{"kind", "publishMod"}}},
                  {"timeoutSeconds", 120}};
    // The JAR is written before the install record is built, because the record takes the
    // candidate's identity from the file on disk. Size and hash come from the same bytes in
    // memory; the default text gives size 14.
    vantreel::testing::write_file(staging() / "mod.jar", jar, 0444);
    install = Value{
        {"taskId", request.task_id.str()},
        {"alreadyInstalled", false},
        {"writer",
         {{"nonce", request.nonce.str()},
          {"review", false},
          {"size", jar.size()},
          {"candidate",
           {{"taskId", request.task_id.str()},
            {"name", "example-mod.jar"},
            {"sha256", core::sha256_hex(jar)},
            {"identity", *sorvane::stat_maintenance_object(staging() / "mod.jar")}}}}},
        {"target",
         {{"mode", "docker"},
          {"directory", request.directory},
          {"core", "fabric"},
          {"instanceId", instance_id.str()},
          {"deploymentTaskId", "deploy-1"},
          {"minecraftVersion", "1.20.1"},
          {"build", "0.15.11"},
          {"revision", "7"}}},
        {"root", *core::json::parse_value(scope_json(root()))},
        {"folder", *core::json::parse_value(scope_json(folder()))}};
    // Agrees with the install record's target on directory, core, version, build and the task id
    // `deploy-1`.
    deployment = Value{{"taskId", "deploy-1"},
                       {"status", "deployed"},
                       {"eula", "accepted"},
                       {"directory", request.directory},
                       {"minecraftVersion", "1.20.1"},
                       {"core", "fabric"},
                       {"build", "0.15.11"},
                       {"javaMajor", 21},
                       {"runtime", {{"kind", "image"}, {"engineId", kEngineId}, {"expectedImageId", kImageId}}},
                       {"template", {{"input", {{"config", {{"args", {"java", "-jar", "server.jar"}}}}}}}}};
    // The lease covers the whole instance directory, not just the loader folder.
    lease = Value{{"task", request.task_id.str()},
                  {"instance", instance_id.str()},
                  {"scope", *core::json::parse_value(scope_json(root()))}};
    write();
  }

  // The body runs before the members are destroyed, so the capability is back by the time `base`
  // goes.
  ~StagedPublication() { WithoutDacOverride::set(true); }

  fs::path state() const { return base / "state"; }
  fs::path root() const { return base / "instance"; }
  fs::path folder() const { return root() / "mods"; }
  fs::path data() const { return state() / "minecraft-deployment-data"; }
  fs::path staging() const { return data() / "staging" / request.task_id.str(); }
  fs::path install_path() const { return data() / "mods" / ("task-" + request.task_id.str() + ".json"); }
  // The file name is the hash of the directory's path text, so changing request.directory also
  // changes where write() puts the record.
  fs::path deployment_path() const {
    return data() / "deployments" / (core::sha256_hex(request.directory) + ".json");
  }

  // A null value removes the file.
  static void put(const fs::path& path, const Value& value) {
    if (value.is_null()) {
      fs::remove(path);
    } else {
      vantreel::testing::write_file(path, core::json::dump_compact(value), 0600);
    }
  }

  // Writes the agent's files from the values above.
  void write() const {
    put(staging() / "mc-helper-publish", claim);
    put(install_path(), install);
    put(deployment_path(), deployment);
    // A null lease leaves an empty object in the file instead of removing the file.
    Value leases = Value::object();
    if (!lease.is_null()) leases[request.task_id.str()] = lease;
    vantreel::testing::write_file(state() / "sorvane" / "leases.json", core::json::dump_compact(leases), 0644);
  }

  // An instance check that records what it was asked and answers `refusal`
  // when one is set.
  mod_writer::InstanceCheck check() {
    // The closure keeps `this`, so the object must stay in place until the check has ended.
    return [this](lease_check::CheckRequest asked, std::string image) -> ombrel::Async<std::expected<void, std::string>> {
      // The hook is emptied before it is called, so it runs once and may itself set another for
      // the next check.
      if (before_check) std::exchange(before_check, nullptr)();
      checks.push_back(asked);
      checked_images.push_back(image);
      // The request is recorded first, so a refused check also appears in `checks`.
      if (refusal) co_return std::unexpected(*refusal);
      co_return std::expected<void, std::string>{};
    };
  }

  FileResult<mod_writer::PublicationContext> prepare() {
    return ombrel::testing::run_async(mod_writer::publish_mod_jar(state(), engine_socket, request, check()));
  }

  std::string record() const { return vantreel::testing::read_file(staging() / "publication.json"); }
  bool has_record() const { return fs::exists(staging() / "publication.json"); }

  vantreel::testing::TempDir base;
  std::string jar;
  std::string engine_socket;
  mod_writer::PublishRequest request;
  core::Uuid instance_id;
  Value claim, install, deployment, lease;
  std::optional<std::string> refusal;
  std::function<void()> before_check;  // runs once, at the next instance check
  // Filled together: the same index in both lists belongs to the same check.
  std::vector<lease_check::CheckRequest> checks;
  std::vector<std::string> checked_images;
};

}  // namespace vantreel::testing
