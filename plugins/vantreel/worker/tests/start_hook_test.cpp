// The start hook's steps on the node state: the lock, state.json and the
// retiring cases.
#include "vantreel/worker/start_hook.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "vantreel_testing/docker_context.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::worker {
namespace {

using testing::context_in;
using testing::read_file;
using testing::save_ledger;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

const core::Uuid kInstance = *core::Uuid::parse("11111111-1111-4111-8111-111111111111");

Entry entry() {
  Entry e;
  e.instance.instance_id = kInstance;
  e.instance.config.image = "img:1";
  return e;
}

TEST(WorkerStart, FirstStartWithOnlyTheNodeIdentity) {
  TempDir dir;
  auto context = context_in(dir, "/var/run/docker.sock");
  {
    auto ledger = open_start_ledger(*context);
    ASSERT_TRUE(ledger) << ledger.error().message;
    EXPECT_EQ(ledger->data, Data{});
    // The lock is held until the ledger goes.
    EXPECT_EQ(acquire_operations_lock(context->paths).error().message, "容器插件正在核对另一项操作，请稍后查询");
  }
  EXPECT_TRUE(acquire_operations_lock(context->paths));
  EXPECT_FALSE(fs::exists(context->paths.data_dir / "state.json"));
}

TEST(WorkerStart, LockHeldElsewhere) {
  TempDir dir;
  auto context = context_in(dir, "/var/run/docker.sock");
  auto held = acquire_operations_lock(context->paths);
  ASSERT_TRUE(held);
  auto ledger = open_start_ledger(*context);
  ASSERT_FALSE(ledger);
  EXPECT_EQ(ledger.error().message, "容器插件正在核对另一项操作，请稍后查询");
}

TEST(WorkerStart, RetiringCases) {
  struct Case {
    const char* name;
    std::function<void(Data&)> change;
    const char* marker;   // nullptr: no marker file
    const char* refusal;  // nullptr: the flag is cleared and saved
  };
  const Case cases[] = {
      {"marker present", [](Data&) {}, "zelk-owner-v1\n", "Docker 插件尚在退役中"},
      {"foreign marker", [](Data&) {}, "zelk-owner-v0\n", "Docker 所有者标记不兼容"},
      {"nothing left", [](Data&) {}, nullptr, nullptr},
      {"only a settled operation",
       [](Data& d) {
         d.operations["t"] = Operation{kInstance, "d", std::nullopt, Outcome{ActionError::internal("m")}};
         d.instances.emplace(kInstance, entry());
       },
       nullptr, nullptr},
      {"an unconfirmed operation (no phase, no result)",
       [](Data& d) { d.operations["t"] = Operation{kInstance, "d", std::nullopt, std::nullopt}; }, nullptr, nullptr},
      {"engine binding left", [](Data& d) { d.engine = EngineBinding{"/var/run/docker.sock", "id"}; }, nullptr,
       "退役标记缺失但仍有 Docker 所有者记录"},
      {"instance binding left",
       [](Data& d) {
         Entry e = entry();
         e.binding = Binding{kInstance, "d", std::nullopt, false};
         d.instances.emplace(kInstance, e);
       },
       nullptr, "退役标记缺失但仍有 Docker 所有者记录"},
      {"pending operation left",
       [](Data& d) { d.operations["t"] = Operation{kInstance, "d", Phase{PhaseCreating{}}, std::nullopt}; }, nullptr,
       "退役标记缺失但仍有 Docker 所有者记录"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto context = context_in(dir, "/var/run/docker.sock");
    Data data;
    data.retiring = true;
    c.change(data);
    save_ledger(*context, data);
    if (c.marker != nullptr) {
      ::mkdir((dir / "plugin-owners").c_str(), 0700);
      write_file(dir / "plugin-owners" / "vantreel", c.marker);
    }
    const auto state_file = context->paths.data_dir / "state.json";
    const std::string before = read_file(state_file);
    auto ledger = open_start_ledger(*context);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(ledger) << c.name;
      EXPECT_EQ(ledger.error().message, c.refusal) << c.name;
      EXPECT_EQ(read_file(state_file), before) << c.name;
      continue;
    }
    ASSERT_TRUE(ledger) << c.name << ": " << ledger.error().message;
    EXPECT_FALSE(ledger->data.retiring) << c.name;
    Data expected = data;
    expected.retiring = false;
    EXPECT_EQ(ledger->data, expected) << c.name;
    EXPECT_EQ(load_state(context->paths.data_dir), expected) << c.name << ": the cleared flag is saved";
  }
}

TEST(WorkerStart, UnreadableStateFailsTheStart) {
  TempDir dir;
  auto context = context_in(dir, "/var/run/docker.sock");
  write_file(context->paths.data_dir / "state.json", R"({"version":2,"retiring":false,"instances":{},"operations":{}})");
  auto ledger = open_start_ledger(*context);
  ASSERT_FALSE(ledger);
  EXPECT_EQ(ledger.error().message, "Docker 插件持久状态版本不兼容");
}

}  // namespace
}  // namespace vantreel::worker
