// steam.deployment.maintenance `check` through the real program, called as
// another plugin calls it: the refusals of the request, a lease that is not
// there, and the mount checks of Steam server containers that the program
// itself started on the real Engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sorvane/leases.hpp"
#include "vantreel/maintenance/bridge.hpp"
#include "vantreel/maintenance/verify.hpp"
#include "core/uuid.hpp"
#include "vantreel_testing/provider.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::Value;
using vantreel::testing::Provider;
namespace core = ::core;
using namespace std::chrono_literals;

const std::string kTaskA = "5d1f0a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
const std::string kTaskB = "6e2f0a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2c";

class MaintenanceCheck : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(provider_.launch()); }
  void TearDown() override {
    if (provider_.running()) {
      EXPECT_EQ(provider_.shut_down(), 0) << provider_.process().stderr_text();
    }
  }

  // The close of a check that sent nothing.
  void expect_refused(const Value& params, const std::string& code, std::string_view message) {
    SCOPED_TRACE(params.dump());
    auto call = provider_.open_bridge("steam.deployment.maintenance", "check", params);
    const auto got = call.finish(20s);
    ASSERT_TRUE(got.close);
    EXPECT_EQ(got.close->code, code);
    EXPECT_EQ(got.close->message, message);
    EXPECT_TRUE(got.events.empty());
  }

  // The one answer of a check that passed.
  Value expect_answer(const Value& params) {
    SCOPED_TRACE(params.dump());
    auto call = provider_.open_bridge("steam.deployment.maintenance", "check", params);
    const auto got = call.finish(20s);
    EXPECT_TRUE(got.close && got.close->ok()) << (got.close ? *got.close->code + " " + got.close->message : "no close");
    EXPECT_EQ(got.events.size(), 1u);
    return got.events.empty() ? Value() : got.events.front();
  }

  // Leases of the two tasks on the two directories, as the node agent writes them.
  void write_leases(const fs::path& a, const std::string& instance_a, const fs::path& b, const std::string& instance_b) {
    const auto scope = [](const fs::path& dir) {
      return *sorvane::serialize_scope(*sorvane::resolve_maintenance_scope(dir.string()));
    };
    const std::string text = "{\"" + kTaskA + "\":{\"task\":\"" + kTaskA + "\",\"instance\":\"" + instance_a +
                             "\",\"scope\":" + scope(a) + "},\"" + kTaskB + "\":{\"task\":\"" + kTaskB +
                             "\",\"instance\":\"" + instance_b + "\",\"scope\":" + scope(b) + "}}";
    fs::create_directories(provider_.state() / "sorvane");
    vantreel::testing::machine::write_private(provider_.state() / "sorvane" / "leases.json", text);
  }

  // Saves and starts a busybox instance with its game files at /data/server;
  // its id.
  std::string start_server(const fs::path& dir, const std::string& command) {
    const std::string id = core::Uuid::v4().str();
    const Value config = {{"mode", "docker"},
                          {"image", vantreel::testing::machine::test_image()},
                          {"args", {"sh", "-c", command}},
                          {"networkMode", "host"},
                          {"mounts", {{{"source", dir.string()}, {"target", "/data/server"}}}}};
    const Value saved = provider_.call_value("instance.save", Value{{"createId", id}, {"name", "srv"}, {"config", config}});
    EXPECT_EQ(saved.value("type", ""), "result") << saved.dump();
    const Value started = provider_.call_value("instance.start", Value{{"instanceId", id}}, "start-" + id);
    EXPECT_EQ(started.value("type", ""), "result") << started.dump();
    return id;
  }

  // Waits until the instance's container has ended.
  void wait_exited(const std::string& id) {
    const std::string docker = vantreel::testing::machine::docker();
    for (int i = 0; i < 200; ++i) {
      const std::string status = vantreel::testing::machine::capture(
          docker + "ps -a --filter label=io.zelk.instance=" + id + " --format '{{.Status}}'");
      if (status.starts_with("Exited")) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the container of " << id << " did not end";
  }

  Provider provider_{VANTREEL_BINARY, {.name = "maintenance"}};
};

TEST_F(MaintenanceCheck, RequestRefusals) {
  const Value steam = {{"taskId", kTaskA}};
  const Value minecraft = {{"taskId", kTaskA},
                           {"minecraft", {{"mode", "docker"}, {"program", "java"}, {"args", Value::array()}}}};
  const auto with_layout = [](Value params, Value layout) {
    params["directoryLayout"] = std::move(layout);
    return params;
  };
  for (const Value& layout : {Value("Root"), Value(nullptr), Value(1), Value("server"), Value::object()}) {
    expect_refused(with_layout(steam, layout), "invalidArgument", vantreel::maintenance::kCheckLayoutInvalid);
  }
  for (const Value& bad : {Value::object(), Value{{"taskId", "x"}}, Value{{"taskId", kTaskA}, {"extra", 1}},
                           Value{{"taskId", kTaskA}, {"revision", 8}}}) {
    expect_refused(bad, "invalidArgument", vantreel::maintenance::kCheckRequestInvalid);
  }
  expect_refused(with_layout(minecraft, "root"), "invalidArgument", vantreel::maintenance::kCheckMinecraftRootLayout);
  // No lease file at all.
  expect_refused(steam, "unavailable", vantreel::maintenance::kMaintenanceLeaseMissing);
  expect_refused(with_layout(steam, "root"), "unavailable", vantreel::maintenance::kMaintenanceLeaseMissing);
}

TEST_F(MaintenanceCheck, SteamServerContainersStartedByTheProgram) {
  const fs::path a = provider_.top() / "games" / "a";
  const fs::path b = provider_.top() / "games" / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::string running = start_server(a, "exec sleep 300");
  const std::string ended = start_server(b, "exit 0");
  wait_exited(ended);
  write_leases(a, running, b, ended);

  // The instance whose container has ended, in its server layout.
  const Value flags = {{"betaBranch", true}, {"inspectAppInfo", true}, {"prefetchAppInfo", true},
                       {"rootLayout", true}, {"safe", true}};
  EXPECT_EQ(expect_answer(Value{{"taskId", kTaskB}, {"instanceId", ended}, {"revision", "1"}}), flags);
  // Planned against another revision.
  expect_refused(Value{{"taskId", kTaskB}, {"instanceId", ended}, {"revision", "2"}}, "unavailable",
                 vantreel::maintenance::kRevisionOrLeaseChanged);
  // Its directory is not mounted at /data in the root layout.
  expect_refused(Value{{"taskId", kTaskB}, {"instanceId", ended}, {"revision", "1"}, {"directoryLayout", "root"}},
                 "unavailable", "原 Docker 实例没有可确认的 /data 数据挂载");
  // The running one.
  expect_refused(Value{{"taskId", kTaskA}, {"instanceId", running}, {"revision", "1"}}, "unavailable",
                 vantreel::maintenance::kSteamContainerDiffers);
  // A directory that belongs to no instance, inside the running one's.
  const fs::path inside = a / "server";
  fs::create_directories(inside);
  write_leases(inside, ended, b, ended);
  const Value free_request = {{"taskId", kTaskA}};
  expect_refused(free_request, "unavailable", "目标目录与另一个 Docker 实例的数据挂载重叠；未运行 SteamCMD");

  // A Minecraft target on this Engine, in a directory no instance uses,
  // answers the Minecraft flags as well; on another Engine it is refused.
  const fs::path c = provider_.top() / "games" / "c";
  fs::create_directories(c);
  write_leases(c, ended, b, ended);
  const std::string engine_id =
      vantreel::testing::machine::capture(vantreel::testing::machine::docker() + "info --format '{{.ID}}'");
  Value minecraft = {{"taskId", kTaskA},
                     {"minecraft",
                      {{"mode", "docker"},
                       {"program", "java"},
                       {"args", Value::array()},
                       {"engineId", engine_id.substr(0, engine_id.find('\n'))}}}};
  Value all = flags;
  all["minecraftChecked"] = true;
  all["modWriter"] = true;
  all["modWriterBind"] = true;
  EXPECT_EQ(expect_answer(minecraft), all);
  minecraft["minecraft"]["engineId"] = "another-engine";
  expect_refused(minecraft, "unavailable", vantreel::maintenance::kEngineNotRecorded);
}

}  // namespace
