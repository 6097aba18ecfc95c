// The provider's ledger across calls and processes: a call answers from the
// ledger as it is on disk, though the provider keeps what it read for the
// next call, whoever changed the file in between.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "vantreel/state/store.hpp"
#include "vantreel_testing/bench_ledger.hpp"
#include "vantreel_testing/provider.hpp"

namespace vantreel {
namespace {

using testing::Provider;
using testing::Value;
namespace fs = std::filesystem;

// Runs `vantreel owner retire --state <dir>` (another process saving the
// ledger), again while the running provider holds the lock for a moment;
// its exit status.
int retire_from_another_process(const fs::path& state) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(VANTREEL_BINARY, VANTREEL_BINARY, "owner", "retire", "--state", state.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 1;
}

void place_ledger(const Provider& provider, const Data& data) {
  fs::create_directories(provider.data_dir());
  ::chmod(provider.data_dir().c_str(), 0700);
  testing::machine::write_private(provider.state_file(), serialize_state(data).value());
}

std::string delete_input(const core::Uuid& id) { return R"({"instanceId":")" + id.str() + R"("})"; }

// Launches the provider on a small ledger, deletes its first instance as
// the task "repeat" and sends the same task `repeats` times more: each must
// be answered from the receipt, the later calls finding what the first one
// read. The input of the task.
std::string delete_and_repeat(Provider& provider, int repeats) {
  const Data data = testing::bench_ledger(2, 3);
  place_ledger(provider, data);
  if (!provider.launch()) {
    ADD_FAILURE() << "the provider did not start";
    return {};
  }
  const std::string input = delete_input(data.instances.begin()->first);
  const Value first = provider.call("instance.delete", input, "repeat");
  if (first.value("type", "") != "result") {
    ADD_FAILURE() << first.dump();
    return input;
  }
  for (int i = 0; i < repeats; ++i) {
    const Value again = provider.call("instance.delete", input, "repeat");
    EXPECT_EQ(again.value("type", ""), "result") << again.dump();
    EXPECT_EQ(again["output"], first["output"]) << again.dump();
  }
  return input;
}

TEST(LedgerAcrossCalls, ASaveByAnotherProcessIsWhatTheNextCallFinds) {
  Provider provider(VANTREEL_BINARY, {.name = "ledger-calls", .engine = false});
  const std::string input = delete_and_repeat(provider, 2);
  ASSERT_FALSE(::testing::Test::HasFailure());

  ASSERT_EQ(retire_from_another_process(provider.state()), 0);
  ASSERT_TRUE(load_state(provider.data_dir()).value().retiring);
  const Value refused = provider.call("instance.delete", input, "repeat");
  EXPECT_EQ(refused.value("type", ""), "error") << refused.dump();
  EXPECT_NE(refused.dump().find("Docker 插件正在退役，不能修改实例"), std::string::npos) << refused.dump();
}

TEST(LedgerAcrossCalls, AHandEditBetweenCallsIsWhatTheNextCallFinds) {
  Provider provider(VANTREEL_BINARY, {.name = "ledger-calls", .engine = false});
  const std::string input = delete_and_repeat(provider, 1);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The receipt taken out by hand, in place: the task is no longer known and
  // the instance is gone, so the call is refused instead of answered.
  Data edited = load_state(provider.data_dir()).value();
  ASSERT_EQ(edited.operations.erase("repeat"), 1u);
  testing::machine::write_private(provider.state_file(), serialize_state(edited).value());
  const Value refused = provider.call("instance.delete", input, "repeat");
  EXPECT_EQ(refused.value("type", ""), "error") << refused.dump();
}

}  // namespace
}  // namespace vantreel
