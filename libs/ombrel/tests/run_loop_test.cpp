// The run loop in this process: the test feeds HostFrameQueue from a thread
// of its own and reads the plugin frames from a pipe, so it controls when the
// loop's writes block and when the plugin's hooks finish.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/big_endian.hpp"
#include "core/files.hpp"
#include "ombrel/plugin.hpp"

namespace {

using namespace ombrel;
using namespace std::chrono_literals;

// Reads one frame body from `fd`; none at the end of the pipe.
std::optional<std::string> read_frame(int fd) {
  auto read_exact = [fd](std::span<char> out) {
    auto got = core::read_exact(fd, out);
    return got && *got == out.size();
  };
  char prefix[core::kBe32Size];
  if (!read_exact(prefix)) return std::nullopt;
  std::string body(core::read_be32(prefix), '\0');
  if (!read_exact(body)) return std::nullopt;
  return body;
}

// The kernel state of thread `task` of this process: its state letter and
// where it waits.
struct TaskState {
  char state = '?';
  std::string wchan;
};
TaskState task_state(const std::filesystem::path& task) {
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string stat = read(task / "stat");
  const auto end = stat.rfind(')');
  TaskState out;
  if (end != std::string::npos && end + 2 < stat.size()) out.state = stat[end + 2];
  out.wchan = read(task / "wchan");
  return out;
}

// Waits until every thread of this process but the caller satisfies
// `ready` (with `any`: some thread does). False after ten seconds.
template <class F>
bool other_threads(F ready, bool any) {
  const std::string self = std::to_string(::gettid());
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    bool all = true;
    bool some = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      const bool r = ready(task_state(task.path()));
      all = all && r;
      some = some || r;
    }
    if (any ? some : all) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// The loop's thread is blocked writing to its full pipe.
bool loop_blocked_writing() {
  return other_threads([](const TaskState& t) { return t.wchan.find("pipe_write") != std::string::npos; }, true);
}

// Every other thread sleeps: whatever they were handing on has been handed on.
bool others_asleep() {
  return other_threads([](const TaskState& t) { return t.state == 'S'; }, false);
}

// Runs the loop, writing to `out[1]`, until the host thread that plays the
// agent has shut it down; then closes both ends of the pipe.
Status run_against_host(Runtime& rt, PluginBuilder b, std::shared_ptr<HostFrameQueue> frames, int out[2],
                        std::thread& host) {
  const Status s = rt.block_on([&]() -> Async<Status> {
    co_return co_await run_plugin("loop-test", "1", std::move(b), frames, FrameWriter(out[1]));
  });
  host.join();
  ::close(out[0]);
  ::close(out[1]);
  return s;
}

// A reload whose job ends when the test says so.
struct HeldReload {
  std::mutex m;
  std::optional<ReloadDone> done;
  std::promise<void> started;
};

// A reload job that ends while the loop is busy (its writes blocked, then
// calls and replies still waiting) is answered while the loop is still busy,
// not only once it runs out of work.
TEST(RunLoop, ReloadEndingWhileTheLoopIsBusyIsNotStarved) {
  Runtime rt(2);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  auto held = std::make_shared<HeldReload>();
  auto started = held->started.get_future();

  PluginBuilder b;
  b.actions.push_back(ActionDescriptor{"big", Value::object(), Value::object()});
  // Replies of 16 KiB: a few of them fill the pipe and block the loop.
  b.call_handler = std::make_shared<const std::function<Async<CallOutcome>(CallContext)>>(
      [](CallContext) -> Async<CallOutcome> { co_return Value{{"data", std::string(16'384, 'x')}}; });
  b.reload_hook = std::make_shared<const std::function<ReloadAbort(ReloadDone)>>([held](ReloadDone done) {
    std::lock_guard lock(held->m);
    held->done = std::move(done);
    held->started.set_value();
    return ReloadAbort();
  });

  auto frames = std::make_shared<HostFrameQueue>(kHostFrameQueueCapacity, std::make_shared<Notify>());
  // Six replies of 16 KiB do not fit in the pipe; the refused calls are
  // answered at once by the loop itself, so it has work until all of them
  // are answered.
  constexpr std::size_t kBig = 6;
  constexpr std::size_t kRefused = 56;
  std::optional<std::size_t> reloaded_at;
  std::size_t results = 0;
  std::size_t refusals = 0;
  std::thread host([&] {
    // Whatever happens, the run ends: the input ends and the output is read.
    struct End {
      std::shared_ptr<HostFrameQueue> frames;
      int fd;
      ~End() {
        frames->close();
        pollfd p{fd, POLLIN, 0};
        char sink[65536];
        while (::poll(&p, 1, 1000) > 0 && ::read(fd, sink, sizeof sink) > 0) {
        }
      }
    } end{frames, out[0]};
    frames->send_blocking(HostFrame(host::Hello{1, 0, 0, 1, 0, 0, 0}));
    const auto ready = read_frame(out[0]);
    if (!ready || !ready->starts_with(R"({"type":"ready")")) return;
    frames->send_blocking(HostFrame(host::Reload{1}));
    if (started.wait_for(5s) != std::future_status::ready) return;
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < kBig; ++i) {
      frames->send_blocking(HostFrame(host::Call{++sequence, "r", "big", Value::object(), {}, {}}));
    }
    // Once the loop is blocked writing a reply, the refused calls wait in
    // the queue, and the reload ends meanwhile.
    if (!loop_blocked_writing()) return;
    for (std::size_t i = 0; i < kRefused; ++i) {
      frames->send_blocking(HostFrame(host::Call{++sequence, "r", "big", Value::object(), "task", {}}));
    }
    {
      std::unique_lock lock(held->m);
      ReloadDone done = std::move(*held->done);
      held->done.reset();
      lock.unlock();
      // The commit is the job's last step; once the runtime's threads
      // sleep, its end waits for the loop.
      auto committed = std::make_shared<std::promise<void>>();
      auto commit_ran = committed->get_future();
      done(ReloadResult(ReloadCommit([committed] { committed->set_value(); })));
      if (commit_ran.wait_for(5s) != std::future_status::ready || !others_asleep()) return;
    }
    for (std::size_t i = 0; results < kBig || refusals < kRefused || !reloaded_at; ++i) {
      const auto body = read_frame(out[0]);
      if (!body) return;
      if (body->starts_with(R"({"type":"reloaded")")) {
        reloaded_at = i;
      } else if (body->starts_with(R"({"type":"result")")) {
        ++results;
      } else if (body->starts_with(R"({"type":"error")")) {
        ++refusals;
      }
    }
    frames->send_blocking(HostFrame(host::Shutdown{}));
  });

  const Status s = run_against_host(rt, std::move(b), frames, out, host);
  ASSERT_TRUE(s) << s.error().alternate();
  EXPECT_EQ(results, kBig);
  EXPECT_EQ(refusals, kRefused);
  ASSERT_TRUE(reloaded_at.has_value());
  // At most four replies fit in the pipe before the reload ended; after that
  // each iteration takes the finished reload first with a chance of one half
  // or more.
  EXPECT_LT(*reloaded_at, 30u);
}

// Actions encoded ahead: the start-up checks read the names (an async
// action must name one of them), and the ready frame carries the text given
// instead of the name-only descriptors.
TEST(RunLoop, ReadyCarriesTheActionsEncodedAhead) {
  Runtime rt(2);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  PluginBuilder b;
  b.actions.push_back(ActionDescriptor{"late", Value::object(), Value::object()});
  b.async_actions = std::vector<std::string>{"late"};
  static constexpr std::string_view kEncoded =
      R"([{"name":"late","inputSchema":{"required":["x"],"type":"object"},"outputSchema":{}}])";
  b.encoded_actions = kEncoded;
  b.call_handler = std::make_shared<const std::function<Async<CallOutcome>(CallContext)>>(
      [](CallContext) -> Async<CallOutcome> { co_return Value::object(); });

  auto frames = std::make_shared<HostFrameQueue>(kHostFrameQueueCapacity, std::make_shared<Notify>());
  std::optional<std::string> ready;
  std::thread host([&] {
    frames->send_blocking(HostFrame(host::Hello{1, 1, 0, 0, 0, 0, 0}));
    ready = read_frame(out[0]);
    frames->send_blocking(HostFrame(host::Shutdown{}));
  });

  const Status s = run_against_host(rt, std::move(b), frames, out, host);
  ASSERT_TRUE(s) << s.error().alternate();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, R"({"type":"ready","ipcMajor":1,"pluginId":"loop-test","version":"1","actions":)" + std::string(kEncoded) +
                        R"(,"asyncActions":["late"]})");
}

// Replies that are ready together are written together: each still arrives
// whole, none is lost or repeated, also when the batch is larger than the
// pipe holds; and a lone reply after the burst leaves at once instead of
// waiting for company.
TEST(RunLoop, RepliesReadyTogetherArriveWholeAndALoneOneIsNotHeld) {
  struct Case {
    const char* name;
    std::size_t reply_size;
  };
  const Case cases[] = {
      {"small replies, one write", 16},
      {"replies beyond the pipe's size", 20'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(2);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    PluginBuilder b;
    b.actions.push_back(ActionDescriptor{"fill", Value::object(), Value::object()});
    const std::size_t size = c.reply_size;
    auto reply_of = [size](std::uint64_t sequence) {
      return Value{{"d", std::string(size, static_cast<char>('a' + sequence % 26))}};
    };
    b.call_handler = std::make_shared<const std::function<Async<CallOutcome>(CallContext)>>(
        [reply_of](CallContext ctx) -> Async<CallOutcome> { co_return reply_of(ctx.sequence); });

    auto frames = std::make_shared<HostFrameQueue>(kHostFrameQueueCapacity, std::make_shared<Notify>());
    constexpr std::uint64_t kBurst = 64;
    std::map<std::uint64_t, int> seen;
    std::size_t wrong = 0;
    bool lone_answered = false;
    std::thread host([&] {
      struct End {
        std::shared_ptr<HostFrameQueue> frames;
        ~End() { frames->close(); }
      } end{frames};
      frames->send_blocking(HostFrame(host::Hello{1, 0, 0, 1, 0, 0, 0}));
      if (!read_frame(out[0])) return;
      for (std::uint64_t sequence = 1; sequence <= kBurst; ++sequence) {
        frames->send_blocking(HostFrame(host::Call{sequence, "r", "fill", Value::object(), {}, {}}));
      }
      for (std::uint64_t i = 0; i < kBurst; ++i) {
        const auto body = read_frame(out[0]);
        if (!body) return;
        bool matched = false;
        for (std::uint64_t sequence = 1; sequence <= kBurst && !matched; ++sequence) {
          const auto want = encode_plugin_frame(plugin::Result{sequence, "r", reply_of(sequence)});
          if (want && *want == *body) {
            ++seen[sequence];
            matched = true;
          }
        }
        if (!matched) ++wrong;
      }
      frames->send_blocking(HostFrame(host::Call{kBurst + 1, "r", "fill", Value::object(), {}, {}}));
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 2000) == 1) {
        const auto body = read_frame(out[0]);
        const auto want = encode_plugin_frame(plugin::Result{kBurst + 1, "r", reply_of(kBurst + 1)});
        lone_answered = body && want && *body == *want;
      }
      frames->send_blocking(HostFrame(host::Shutdown{}));
    });

    const Status s = run_against_host(rt, std::move(b), frames, out, host);
    ASSERT_TRUE(s) << s.error().alternate();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(seen.size(), kBurst);
    for (const auto& [sequence, count] : seen) EXPECT_EQ(count, 1) << sequence;
    EXPECT_TRUE(lone_answered);
  }
}

}  // namespace
