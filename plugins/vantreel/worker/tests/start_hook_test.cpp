// The start hook's steps on the node state: the lock, state.json and the
// retiring cases.
#include "vantreel/worker/start_hook.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "ombrel_testing/runtime.hpp"
#include "vantreel_testing/docker_context.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::worker {
namespace {

using ombrel::testing::run_async;
using testing::context_in;
using testing::read_file;
using testing::save_ledger;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Runs check_worker_start over scratch node directories whose state.json is absent, saved from a
// Data or written as raw text, and checks the outcome, the exact refusal message and the file left
// behind. The table-driven tests build a new directory for each case, so no ledger or marker
// carries over. Several tests take the operations lock again afterwards, which succeeds only if
// the start has let go of it.
const core::Uuid kInstance = *core::Uuid::parse("11111111-1111-4111-8111-111111111111");

// An instance with an image and no binding, so by itself it does not count as an owner record and
// does not stop a retirement from being cleared.
Entry entry() {
  Entry e;
  e.instance.instance_id = kInstance;
  e.instance.config.image = "img:1";
  return e;
}

TEST(WorkerStart, FirstStartWithOnlyTheNodeIdentity) {
  TempDir dir;
  auto context = context_in(dir, "/var/run/docker.sock");
  auto started = run_async(check_worker_start(*context));
  ASSERT_TRUE(started) << started.error().message;
  // The lock went with the start.
  EXPECT_TRUE(acquire_operations_lock(context->paths));
  // A missing ledger is accepted as a first start, and the check must not create one.
  EXPECT_FALSE(fs::exists(context->paths.data_dir / "state.json"));
}

TEST(WorkerStart, LockHeldElsewhere) {
  TempDir dir;
  auto context = context_in(dir, "/var/run/docker.sock");
  // Kept in a local so that the lock is still held while the start runs.
  auto held = acquire_operations_lock(context->paths);
  ASSERT_TRUE(held);
  auto started = run_async(check_worker_start(*context));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "容器插件正在核对另一项操作，请稍后查询");
}

TEST(WorkerStart, RetiringCases) {
  struct Case {
    const char* name;
    std::function<void(Data&)> change;
    const char* marker;   // nullptr: no marker file
    const char* refusal;  // nullptr: the flag is cleared and saved
  };
  // With a marker file, its text picks the refusal: one text means still retiring, another means
  // incompatible. Without one, the ledger decides: an engine binding, an instance binding or an
  // operation with a phase refuses the start, while an operation without a phase lets the flag be
  // cleared, whether or not it has a result.
  const Case cases[] = {
      {"marker present", [](Data&) {}, "zelk-owner-v1\n", "Docker 插件尚在退役中"},
      {"foreign marker", [](Data&) {}, "zelk-owner-v0\n", "Docker 所有者标记不兼容"},
      {"nothing left", [](Data&) {}, nullptr, nullptr},
      {"only a settled operation",
       [](Data& d) {
         // No phase and an Err outcome make this operation settled, and the entry beside it has no
         // binding, so neither counts as something still owned.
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
    // Set before the case's change runs, so each case starts from a retiring ledger and only adds
    // to it.
    data.retiring = true;
    c.change(data);
    save_ledger(*context, data);
    if (c.marker != nullptr) {
      ::mkdir((dir / "plugin-owners").c_str(), 0700);
      write_file(dir / "plugin-owners" / "vantreel", c.marker);
    }
    const auto state_file = context->paths.data_dir / "state.json";
    // Compared as text and not as a parsed ledger, so a refusal that rewrote the same state in
    // another layout would fail too.
    const std::string before = read_file(state_file);
    // The flag is the only permitted difference: the settled operation and its instance must
    // survive the clearing.
    Data expected = data;
    expected.retiring = false;
    // Refused with the file as it was, or the cleared flag saved. The start
    // reads only the head of a ledger that does not say retiring, and the
    // whole of one that does.
    const auto result = run_async(check_worker_start(*context));
    if (c.refusal != nullptr) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.refusal) << c.name;
      EXPECT_EQ(read_file(state_file), before) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(load_state(context->paths.data_dir), expected) << c.name << ": the flag is saved";
    }
    EXPECT_TRUE(acquire_operations_lock(context->paths)) << c.name << ": the lock went with the start";
  }
}

// What a start refuses in a ledger it reads only the head of, against a
// transaction's load of the same file: a fault deep inside an instance or an
// operation is still found, and a valid ledger starts, leaving it as it was.
TEST(WorkerStart, TheStartRefusesWhatALoadRefuses) {
  // One instance and one settled operation, so both maps hold nested content for the cases below
  // to damage.
  Data data;
  data.instances.emplace(kInstance, entry());
  data.operations["t"] = Operation{kInstance, "d", std::nullopt, Outcome{ActionError::internal("m")}};
  const std::string valid = *write_ledger_text(data);
  const std::string id = kInstance.str();
  // Replaces the first match only. A pattern that is not found fails the test, because the
  // unchanged valid text would otherwise pass for a damaged one when the writer's format changes.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The wrong-type cases keep the JSON well formed by moving the old members under another key.
  // For example, "t":{ becomes "t":7,"u":{ so the operation t is a number and its former object
  // belongs to u. The cases with a broken escape and a cut end damage the syntax itself.
  const Case cases[] = {
      {"valid", valid},
      {"an instance key that is no UUID", replaced("\"" + id + "\":{\"instance\"", "\"x\":{\"instance\"")},
      {"an instance of the wrong type", replaced("{\"instance\":{", "{\"instance\":[7],\"x\":{")},
      {"an operation of the wrong type", replaced("\"t\":{", "\"t\":7,\"u\":{")},
      {"a broken escape in an operation", replaced("\"digest\":\"d\"", "\"digest\":\"\\q\"")},
      {"an operation's unknown outcome", replaced("\"Err\"", "\"Maybe\"")},
      {"a newer version", replaced("\"version\":1", "\"version\":2")},
      {"no instances", replaced("\"instances\"", "\"instancez\"")},
      {"cut short", valid.substr(0, valid.size() - 3)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto context = context_in(dir, "/var/run/docker.sock");
    const auto state_file = context->paths.data_dir / "state.json";
    // Written as raw text, since save_ledger takes a Data and could not produce these faults.
    write_file(state_file, c.text);
    ::chmod(state_file.c_str(), 0600);
    auto loaded = load_state(context->paths.data_dir);
    // load_state is the yardstick, so first make sure that it accepts the valid text and nothing
    // else; a fault it let through would make the comparison below prove nothing. The string_view
    // makes this compare characters, not pointers.
    ASSERT_EQ(loaded.has_value(), c.name == std::string_view("valid"))
        << c.name << ": " << (loaded ? "" : loaded.error().message) << "\n" << c.text;
    auto started = run_async(check_worker_start(*context));
    ASSERT_EQ(started.has_value(), loaded.has_value()) << c.name;
    if (!loaded) {
      EXPECT_EQ(started.error().message, loaded.error().message) << c.name;
    }
    // Holds for the valid ledger as well: it is not retiring, so the start has no flag to clear
    // and nothing to save.
    EXPECT_EQ(read_file(state_file), c.text) << c.name;
  }
}

TEST(WorkerStart, UnreadableStateFailsTheStart) {
  TempDir dir;
  auto context = context_in(dir, "/var/run/docker.sock");
  write_file(context->paths.data_dir / "state.json", R"({"version":2,"retiring":false,"instances":{},"operations":{}})");
  auto started = run_async(check_worker_start(*context));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "Docker 插件持久状态版本不兼容");
}

}  // namespace
}  // namespace vantreel::worker
