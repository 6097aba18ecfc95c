// The configuration hook, the loads on the blocking pool and the reload layer.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "config_test_record.hpp"
#include "ombrel/config_reload.hpp"

namespace ombrel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestSettings;

// Default deadline of layer(). It has to stay well above the time an immediate answer takes,
// because the quick cases of Outcomes run under it, and the late cases sleep 50 ms longer than
// this value.
constexpr auto kShortDeadline = 100ms;

// A gate that test threads wait on until the test opens it.
class Gate {
 public:
  // Call at most once for each gate: a second set_value() throws std::future_error. An opened gate
  // stays open, so later waits return at once.
  void open() { promise_.set_value(); }
  void wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  // Initialised from promise_, so it must stay declared after it. A shared future lets several
  // threads wait, and wait repeatedly, where a plain future's get() works once.
  std::shared_future<void> future_ = promise_.get_future().share();
};

ReloadHook make_hook(std::function<ReloadAbort(ReloadDone)> fn) {
  return std::make_shared<const std::function<ReloadAbort(ReloadDone)>>(std::move(fn));
}

// A hook that answers from a thread of its own once `gate` opens, with a
// commit that counts its runs.
ReloadHook gated_hook(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> commits) {
  // The thread is detached and may outlive the hook call, so it holds its own copies of the shared
  // pointers. `done` is moved along with them; dropping it here would end the job with an error.
  return make_hook([gate, commits](ReloadDone done) -> ReloadAbort {
    std::thread([gate, commits, done = std::move(done)]() mutable {
      gate->wait();
      done(ReloadResult(ReloadCommit([commits] { commits->fetch_add(1); })));
    }).detach();
    // An empty abort: a deadline or a drain has nothing to call, and the thread stays parked until
    // the gate opens. A test using this hook must therefore open the gate.
    return {};
  });
}

class ReloadTest : public ::testing::Test {
 protected:
  // Joins the pools while `loop` and the other members still exist, since a destructor body runs
  // before member destruction. A hook or read still blocked at this point would hang the test.
  ~ReloadTest() override {
    runtime.join();
    blocking.join();
  }

  // Runs `body` on the loop until it finishes.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto result = asio::co_spawn(loop, std::move(body), asio::use_future);
    // A run() that ends for lack of work leaves the context stopped. Without restart(), the second
    // call in a test would return from run() immediately and result.get() would block for ever.
    loop.restart();
    loop.run();
    // Rethrows whatever escaped from `body`, so an exception in a coroutine fails the test that
    // started it.
    return result.get();
  }

  ConfigExecutors executors() { return {runtime.get_executor(), blocking.get_executor()}; }

  std::unique_ptr<ReloadLayer> layer(std::optional<ReloadHook> hook, std::chrono::milliseconds deadline = kShortDeadline) {
    return std::make_unique<ReloadLayer>(loop.get_executor(), runtime.get_executor(), std::move(hook), deadline);
  }

  asio::io_context loop;
  asio::thread_pool runtime{2};
  // Exactly one thread: SlowLoadKeepsThePermit relies on a task posted here running only after the
  // earlier blocking work has ended.
  asio::thread_pool blocking{1};
};

// Valid only for an outcome that holds a reply; std::get throws std::bad_variant_access for a
// started or fatal one.
std::optional<std::string> reply_error(const ReloadFrameOutcome& o) {
  return std::get<ReloadReply>(o).error;
}

// ---- The reload layer ------------------------------------------------------------

TEST_F(ReloadTest, FrameWithoutHookIsFatal) {
  auto l = layer(std::nullopt);
  auto outcome = l->handle_reload_frame(1);
  ASSERT_TRUE(std::holds_alternative<ReloadFatal>(outcome));
  EXPECT_EQ(std::get<ReloadFatal>(outcome).message, "收到未协商的重载帧");
}

TEST_F(ReloadTest, SequencesWhileAJobRuns) {
  auto gate = std::make_shared<Gate>();
  auto commits = std::make_shared<std::atomic<int>>(0);
  // The gate stays closed during the checks below, so the deadline is long enough that it can't
  // end the job first.
  auto l = layer(gated_hook(gate, commits), 5000ms);
  // The lambda's captures live in the closure, not in the coroutine frame. That works because
  // run() blocks until the coroutine has ended, and the temporary closure lives until the end of
  // this full expression.
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(std::holds_alternative<ReloadStarted>(l->handle_reload_frame(7)));
    // Another sequence is answered at once; the job in flight is untouched.
    auto busy = l->handle_reload_frame(8);
    EXPECT_TRUE(std::holds_alternative<ReloadReply>(busy));
    EXPECT_EQ(std::get<ReloadReply>(busy).sequence, 8u);
    EXPECT_EQ(reply_error(busy), "插件重载正在执行");
    // The same sequence ends the run.
    auto dup = l->handle_reload_frame(7);
    EXPECT_TRUE(std::holds_alternative<ReloadFatal>(dup));
    EXPECT_EQ(std::get<ReloadFatal>(dup).message, "收到重复的重载序号");

    gate->open();
    ReloadReply reply = co_await l->next_finished();
    EXPECT_EQ(reply.sequence, 7u);
    EXPECT_EQ(reply.error, std::nullopt);
    // Read without waiting: the commit has to run before the reply becomes available, or this
    // count could still be 0.
    EXPECT_EQ(commits->load(), 1);
    EXPECT_FALSE(l->in_flight());

    // Once answered, the same sequence starts a new job.
    EXPECT_TRUE(std::holds_alternative<ReloadStarted>(l->handle_reload_frame(7)));
    // No second open() is needed, as the gate is still open from the first job, so the new thread
    // answers straight away.
    reply = co_await l->next_finished();
    EXPECT_EQ(reply.sequence, 7u);
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(commits->load(), 2);
  }());
}

TEST_F(ReloadTest, FinishedJobCountsAsInFlightUntilTaken) {
  auto gate = std::make_shared<Gate>();
  gate->open();
  auto l = layer(gated_hook(gate, std::make_shared<std::atomic<int>>(0)), 5000ms);
  run([&]() -> asio::awaitable<void> {
    l->handle_reload_frame(3);
    // Wait until the job has ended without taking its reply.
    while (!l->take_finished().has_value()) {
      // Suspending hands the single loop thread back to other handlers; a plain spin on
      // take_finished() would keep them from running. The check that follows covers a job that
      // ended during this pause but whose reply nobody has taken.
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      if (l->in_flight()) {
        // Still in flight, taken or not: a frame with its sequence is fatal.
        EXPECT_TRUE(std::holds_alternative<ReloadFatal>(l->handle_reload_frame(3)));
      }
    }
    EXPECT_FALSE(l->in_flight());
  }());
}

TEST_F(ReloadTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<ReloadAbort(ReloadDone)> hook;
    // Empty means the reply must report success.
    std::optional<std::string> error;
    int commits;  // runs of the commit action expected
  };
  auto commits = std::make_shared<std::atomic<int>>(0);
  // Builds a fresh commit on each call. The inner lambda holds the counter by shared pointer, so a
  // commit kept by the layer stays valid on its own.
  auto counting_commit = [commits] { return ReloadCommit([commits] { commits->fetch_add(1); }); };
  const Case cases[] = {
      {"success_with_commit",
       [&](ReloadDone done) -> ReloadAbort {
         done(ReloadResult(counting_commit()));
         return {};
       },
       std::nullopt, 1},
      {"success_without_commit",
       [](ReloadDone done) -> ReloadAbort {
         // A success whose optional is empty, which differs from an error: the reply carries no
         // error and there is simply no action to run.
         done(ReloadResult(std::optional<ReloadCommit>()));
         return {};
       },
       std::nullopt, 0},
      {"error_text_passed_on",
       [](ReloadDone done) -> ReloadAbort {
         done(std::unexpected(std::string("钩子拒绝")));
         return {};
       },
       "钩子拒绝", 0},
      {"done_dropped_uncalled", [](ReloadDone) -> ReloadAbort { return {}; }, "插件重载钩子异常终止", 0},
      {"hook_throws", [](ReloadDone) -> ReloadAbort { throw std::runtime_error("boom"); }, "插件重载钩子异常终止", 0},
      {"commit_throws",
       [](ReloadDone done) -> ReloadAbort {
         // The hook itself succeeds here. The failure arises when the commit runs, and it must
         // still turn into an error reply, so the reply can't be settled before the commit has
         // returned.
         done(ReloadResult(ReloadCommit([] { throw std::runtime_error("boom"); })));
         return {};
       },
       "插件重载钩子异常终止", 0},
      // Work that ends after the deadline does not count, even a success:
      // its commit is dropped.
      {"late_success",
       [&](ReloadDone done) -> ReloadAbort {
         // Blocks for 100 + 50 = 150 ms inside the hook call, so the answer arrives about 50 ms
         // after the deadline. The expected count of 0 shows that the commit it carries is never
         // run.
         std::this_thread::sleep_for(kShortDeadline + 50ms);
         done(ReloadResult(counting_commit()));
         return {};
       },
       "插件重载超时", 0},
      {"late_error",
       [&](ReloadDone done) -> ReloadAbort {
         std::this_thread::sleep_for(kShortDeadline + 50ms);
         done(std::unexpected(std::string("迟到的错误")));
         return {};
       },
       "插件重载超时", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commits->store(0);
    // Each case gets its own layer, so a job or reply from one case can't be in flight in the
    // next, and sequence 11 can be used every time.
    auto l = layer(make_hook(c.hook));
    ReloadReply reply = run([&]() -> asio::awaitable<ReloadReply> {
      EXPECT_TRUE(std::holds_alternative<ReloadStarted>(l->handle_reload_frame(11)));
      co_return co_await l->next_finished();
    }());
    EXPECT_EQ(reply.sequence, 11u);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(commits->load(), c.commits);
  }
}

TEST_F(ReloadTest, DeadlineAbortsPendingWork) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  // Keeps `done` alive after the hook returns. If it were destroyed uncalled, the job would end at
  // once with the abnormal-termination error and the deadline would never be reached.
  auto held = std::make_shared<std::optional<ReloadDone>>();
  auto commits = std::make_shared<std::atomic<int>>(0);
  auto l = layer(make_hook([&](ReloadDone done) -> ReloadAbort {
    *held = std::move(done);
    return [aborted] { aborted->store(true); };
  }));
  const auto start = std::chrono::steady_clock::now();
  ReloadReply reply = run([&]() -> asio::awaitable<ReloadReply> {
    l->handle_reload_frame(5);
    co_return co_await l->next_finished();
  }());
  // Only a lower bound: `start` is taken before the frame, so the elapsed time must cover the full
  // 100 ms, while a slow machine can take longer without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShortDeadline);
  EXPECT_EQ(reply.error, "插件重载超时");
  // The abort must already have run when the timeout reply is delivered, as nothing here waits for
  // it.
  EXPECT_TRUE(aborted->load());
  // The hook answering after all changes nothing.
  (**held)(ReloadResult(ReloadCommit([commits] { commits->fetch_add(1); })));
  EXPECT_EQ(commits->load(), 0);
}

TEST_F(ReloadTest, DrainAbortsTheJobAndSendsNothing) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto called = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::optional<ReloadDone>>();
  auto l = layer(make_hook([=](ReloadDone done) -> ReloadAbort {
                   *held = std::move(done);
                   // Set after `done` is stored, so a test that sees this flag knows the hook has
                   // been entered and its callback is held.
                   called->store(true);
                   return [aborted] { aborted->store(true); };
                 }),
                 60'000ms);
  run([&]() -> asio::awaitable<void> {
    co_await l->drain_reload();  // idle: at once
    l->handle_reload_frame(9);
    // Let the job call the hook before it is drained.
    while (!called->load()) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // With a deadline of 60 seconds, only the drain can be what triggers the abort checked below.
    // The job is removed without a reply, hence the empty take_finished().
    co_await l->drain_reload();
  }());
  EXPECT_TRUE(aborted->load());
  EXPECT_FALSE(l->in_flight());
  EXPECT_EQ(l->take_finished(), std::nullopt);
}

TEST_F(ReloadTest, CancelledWaitLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto gate = std::make_shared<Gate>();
  auto l = layer(gated_hook(gate, std::make_shared<std::atomic<int>>(0)), 5000ms);
  int notified = 0;
  l->on_finished([&] { ++notified; });
  run([&]() -> asio::awaitable<void> {
    l->handle_reload_frame(4);
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    // The operator cancels the losing wait. The gate is still closed, so the 20 ms timer must win,
    // and dropping next_finished() must leave the job and its later reply intact.
    auto first = co_await (l->next_finished() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won; the wait was dropped
    gate->open();
    ReloadReply reply = co_await l->next_finished();
    EXPECT_EQ(reply.sequence, 4u);
    EXPECT_EQ(reply.error, std::nullopt);
  }());
  // One notification for the job, though two waits were started on it.
  EXPECT_EQ(notified, 1);
}

// ---- The configuration hook and the typed reload -----------------------------------------

class TempConfig {
 public:
  TempConfig() {
    // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "ombrel-reload-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // Copied into a string before setenv runs, because the pointer from getenv may not survive a
    // change to the variable. An unset variable leaves `saved_` empty, and the destructor then
    // unsets it again.
    if (const char* v = std::getenv("ZELK_PLUGIN_CONFIG_PATH")) saved_ = v;
    ::setenv("ZELK_PLUGIN_CONFIG_PATH", path().c_str(), 1);
  }
  ~TempConfig() {
    if (saved_) {
      ::setenv("ZELK_PLUGIN_CONFIG_PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("ZELK_PLUGIN_CONFIG_PATH");
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  // The "conf" directory doesn't exist until write() is called, so a test that skips write()
  // starts with neither the file nor its parent.
  fs::path path() const { return dir_ / "conf" / "config.json"; }
  void write(std::string_view text) const {
    fs::create_directories(path().parent_path());
    // Truncates the previous text. The temporary stream closes at the end of the statement, so the
    // new content is flushed before the next load reads it.
    std::ofstream(path(), std::ios::binary) << text;
  }

 private:
  fs::path dir_;
  std::optional<std::string> saved_;
};

struct Declared {
  // Must be declared before `declaration`, whose initialiser uses it. Loaded values show up
  // through this member's read().
  ConfigSnapshot<TestSettings> snapshot{testing::test_defaults()};
  ConfigDeclaration declaration =
      make_config_declaration(testing::test_defaults(), snapshot, testing::validate_test_settings);
};

// Adapts a synchronous typed judge to the untyped callback with a completion. `done` is called
// before the callback returns, and the references passed to `judge` stay valid because `current`
// and `fresh` hold the values during the call.
ReloadCallback callback(std::function<ConfigVerdict(const TestSettings&, const TestSettings&)> judge) {
  return std::make_shared<const std::function<void(ConfigValue, ConfigValue, ConfigVerdictDone)>>(
      [judge](ConfigValue current, ConfigValue fresh, ConfigVerdictDone done) {
        done(judge(testing::as_settings(current), testing::as_settings(fresh)));
      });
}

TEST_F(ReloadTest, HookRefusals) {
  TempConfig config;
  Declared d;
  d.declaration.reload_callback = callback([](const auto&, const auto&) { return ConfigVerdict(); });
  auto both = run(run_config_hook(d.declaration, make_hook([](ReloadDone) -> ReloadAbort { return {}; }), executors()));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), "不能同时注册两个插件重载钩子");

  ::unsetenv("ZELK_PLUGIN_CONFIG_PATH");
  auto unset = run(run_config_hook(Declared().declaration, std::nullopt, executors()));
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error(), "宿主未提供插件配置文件位置");
  ::setenv("ZELK_PLUGIN_CONFIG_PATH", "config.json", 1);
  auto relative = run(run_config_hook(Declared().declaration, std::nullopt, executors()));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), "宿主未提供有效的绝对配置文件路径");
}

TEST_F(ReloadTest, HookLoadsOnceWithoutReload) {
  TempConfig config;
  Declared d;
  auto hook = run(run_config_hook(d.declaration, std::nullopt, executors()));
  ASSERT_TRUE(hook.has_value()) << hook.error();
  EXPECT_FALSE(hook->has_value());  // nothing to reload: reload is not offered
  // No file was written beforehand, so the start-up load itself must have created it, and the
  // snapshot shows the default path.
  EXPECT_TRUE(fs::exists(config.path()));
  EXPECT_EQ(d.snapshot.read()->socket_path, "/var/run/docker.sock");

  config.write("{\"socketPath\": \"/run/a.sock\"}");
  // A second declaration starts from the defaults again, so the value read below can only come
  // from the file.
  Declared again;
  hook = run(run_config_hook(again.declaration, std::nullopt, executors()));
  ASSERT_TRUE(hook.has_value()) << hook.error();
  EXPECT_EQ(again.snapshot.read()->socket_path, "/run/a.sock");
}

TEST_F(ReloadTest, FailedStartupLoadKeepsDefaults) {
  TempConfig config;
  config.write("{\"socketPath\": \"relative\"}");
  Declared d;
  auto before = d.snapshot.read();
  auto hook = run(run_config_hook(d.declaration, std::nullopt, executors()));
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error(), "插件配置字段校验失败");
  // Compares pointers, not contents: the snapshot must still hold the very same object, so even an
  // equal copy committed by the failed load would be caught.
  EXPECT_EQ(d.snapshot.read(), before);
}

TEST_F(ReloadTest, TypedReloadCommitsOnlyAcceptedValues) {
  TempConfig config;
  config.write("{\"socketPath\": \"/run/one.sock\"}");
  Declared d;
  d.declaration.reload_callback = callback([](const TestSettings&, const TestSettings& fresh) -> ConfigVerdict {
    if (fresh.socket_path == "/run/refused.sock") return std::unexpected(std::string("回调的理由"));
    return {};
  });
  auto hook = run(run_config_hook(d.declaration, std::nullopt, executors()));
  ASSERT_TRUE(hook.has_value()) << hook.error();
  ASSERT_TRUE(hook->has_value());
  // The first dereference unwraps the expected result, the second the optional hook.
  auto l = layer(**hook, 5000ms);
  auto reload = [&](std::uint64_t seq) {
    return run([&]() -> asio::awaitable<ReloadReply> {
      EXPECT_TRUE(std::holds_alternative<ReloadStarted>(l->handle_reload_frame(seq)));
      co_return co_await l->next_finished();
    }());
  };
  EXPECT_EQ(d.snapshot.read()->socket_path, "/run/one.sock");

  config.write("{\"socketPath\": \"/run/two.sock\"}");
  auto r = reload(1);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(d.snapshot.read()->socket_path, "/run/two.sock");

  config.write("{\"socketPath\": \n 7}");
  r = reload(2);
  // The text breaks after the colon, so the second line is " 7}" and the offending 7 stands in
  // column 2. Both numbers count from 1.
  EXPECT_EQ(r.error, "插件配置 JSON 格式或字段类型无效（第 2 行，第 2 列）");
  EXPECT_EQ(d.snapshot.read()->socket_path, "/run/two.sock");

  config.write("{\"socketPath\": \"/run/refused.sock\"}");
  r = reload(3);
  // The callback's own reason isn't passed on; the reply carries a fixed text. A plugin hook's
  // error, by contrast, is passed through, as PluginHookWrappedByTypedReload shows.
  EXPECT_EQ(r.error, "插件配置重载回调拒绝新配置");
  EXPECT_EQ(d.snapshot.read()->socket_path, "/run/two.sock");

  // The path found at start-up is kept; the environment is not read again.
  ::setenv("ZELK_PLUGIN_CONFIG_PATH", "/nonexistent/elsewhere.json", 1);
  config.write("{\"socketPath\": \"/run/three.sock\"}");
  r = reload(4);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(d.snapshot.read()->socket_path, "/run/three.sock");
}

TEST_F(ReloadTest, PluginHookWrappedByTypedReload) {
  TempConfig config;
  config.write("{\"socketPath\": \"/run/one.sock\"}");
  Declared d;
  auto plugin_commits = std::make_shared<std::atomic<int>>(0);
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  auto plugin_hook = make_hook([=](ReloadDone done) -> ReloadAbort {
    if (refuse->load()) {
      done(std::unexpected(std::string("插件自己的错误")));
    } else {
      done(ReloadResult(ReloadCommit([plugin_commits] { plugin_commits->fetch_add(1); })));
    }
    return {};
  });
  auto hook = run(run_config_hook(d.declaration, plugin_hook, executors()));
  ASSERT_TRUE(hook.has_value()) << hook.error();
  ASSERT_TRUE(hook->has_value());
  auto l = layer(**hook, 5000ms);
  auto reload = [&](std::uint64_t seq) {
    return run([&]() -> asio::awaitable<ReloadReply> {
      l->handle_reload_frame(seq);
      co_return co_await l->next_finished();
    }());
  };
  config.write("{\"socketPath\": \"/run/two.sock\"}");
  // The file already holds a valid new value, yet the plugin's refusal must keep it out of the
  // snapshot. The next reload reads the same file and commits it once the plugin agrees.
  EXPECT_EQ(reload(1).error, "插件自己的错误");
  EXPECT_EQ(d.snapshot.read()->socket_path, "/run/one.sock");
  refuse->store(false);
  EXPECT_EQ(reload(2).error, std::nullopt);
  EXPECT_EQ(d.snapshot.read()->socket_path, "/run/two.sock");
  EXPECT_EQ(plugin_commits->load(), 0);  // only the snapshot is committed
}

// A load that blocks past the deadline: the reload times out, the read runs
// on holding the permit, and a reload meanwhile fails at once. The late read
// never reaches the snapshot.
TEST_F(ReloadTest, SlowLoadKeepsThePermit) {
  TempConfig config;
  config.write("{\"socketPath\": \"/run/one.sock\"}");
  Declared d;
  // Empty during start-up, so the first load passes straight through the wrapped read. Emplacing
  // the gate later makes the following reads block.
  auto gate = std::make_shared<std::optional<Gate>>();
  auto read = d.declaration.record.read;
  d.declaration.record.read = [gate, read](std::string_view text) {
    if (gate->has_value()) (*gate)->wait();
    return read(text);
  };
  // Needed even though it accepts everything: without a callback or a plugin hook, no reload is
  // offered and the hook dereferenced below would be empty.
  d.declaration.reload_callback = callback([](const auto&, const auto&) { return ConfigVerdict(); });
  auto hook = run(run_config_hook(d.declaration, std::nullopt, executors()));
  ASSERT_TRUE(hook.has_value()) << hook.error();
  auto l = layer(**hook);
  auto reload = [&](std::uint64_t seq) {
    return run([&]() -> asio::awaitable<ReloadReply> {
      l->handle_reload_frame(seq);
      co_return co_await l->next_finished();
    }());
  };

  gate->emplace();
  config.write("{\"socketPath\": \"/run/late.sock\"}");
  EXPECT_EQ(reload(1).error, "插件重载超时");
  // The text tells the two failures apart: this reload is refused because the first read still
  // holds the permit, not because another 100 ms ran out.
  EXPECT_EQ(reload(2).error, "上一次插件配置读取仍在结束");

  (*gate)->open();
  // The blocking pool has one thread: once this runs, the late read is over.
  std::promise<void> drained;
  asio::post(blocking, [&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(d.snapshot.read()->socket_path, "/run/one.sock");

  // The permit is free again and the open gate no longer blocks. The file hasn't changed since the
  // timed-out reload, so the value dropped then is committed now.
  EXPECT_EQ(reload(3).error, std::nullopt);
  EXPECT_EQ(d.snapshot.read()->socket_path, "/run/late.sock");
}

}  // namespace
}  // namespace ombrel
