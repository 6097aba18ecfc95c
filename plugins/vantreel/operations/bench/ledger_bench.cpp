// The ledger at scale: save_state and a repeated task id answered from the
// ledger, for ledgers of 10, 1,000 and 10,000 instances with as many settled
// receipts, beside one fdatasync of a file of the same size on the same
// disk. Usage: vantreel_ledger_bench [directory on the disk to measure]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel/async.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel_testing/bench_ledger.hpp"

namespace fs = std::filesystem;
using namespace vantreel;
using namespace vantreel::operations;
using Clock = std::chrono::steady_clock;

namespace {

// Takes a copy, so sorting leaves the caller's samples in order. Index size / 2 is the exact
// middle for odd counts: 12 of 25, 4 of 9. An empty vector is not allowed.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times each call separately and returns the median, so that a single slow round does not shift
// the result. rounds must be at least 1.
template <class F>
double time_ms(F f, int rounds) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median_ms(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  ombrel::Runtime runtime(2, 2);
  std::printf("%10s %12s %14s %14s %16s %12s %12s\n", "instances", "bytes", "save_state ms", "fdatasync ms",
              "repeated id ms", "save/sync", "repeat/sync");
  for (std::size_t n : {10u, 1000u, 10000u}) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string templ = (base / "vantreel-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(templ.data());
    ::chmod(dir.c_str(), 0700);
    { std::ofstream(dir / "node-identity.json") << R"({"nodeId":")" << core::Uuid::v4().str() << R"("})"; }
    ::chmod((dir / "node-identity.json").c_str(), 0600);
    auto context = open_docker_context(dir, Settings{"/nonexistent/vantreel-bench.sock"}).value();
    const Data data = vantreel::testing::bench_ledger(n, n);
    const std::size_t bytes = serialize_state(data).value().size();
    // Taken once, outside the timed call, so the save figure excludes locking. It is moved into a
    // short-lived object afterwards to release it, because admission takes the same lock without
    // waiting.
    auto lock = acquire_operations_lock(context->paths).value();
    // Both counts are odd, which gives the median a true middle sample.
    const int rounds = n >= 10000 ? 9 : 25;
    const double save = time_ms([&] { save_state(lock, data).value(); }, rounds);
    { auto dropped = std::move(lock); }

    // One fdatasync of a file of the same size, freshly written each round.
    const fs::path plain = dir / "plain";
    const std::string filler(bytes, 'x');
    std::vector<double> syncs;
    for (int i = 0; i < rounds; ++i) {
      const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      (void)!::write(fd, filler.data(), filler.size());
      // The clock starts after the write, so the sample covers the flush and not the copying into
      // the page cache.
      const auto t0 = Clock::now();
      ::fdatasync(fd);
      syncs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ::close(fd);
    }
    const double sync = median_ms(syncs);

    // The first task id again, with its parameters: answered from the ledger.
    const auto& first = data.operations.begin()->second;
    const auto& request_id = first.instance_id;
    // The stored digest is replaced by that of the request sent below. With a different digest the
    // repeat would count as changed parameters and be refused instead of answered.
    Data repeat = data;
    repeat.operations.begin()->second.digest =
        operation_request_digest(OperationKind::Delete, LifecycleRequest{request_id, {}, {}});
    {
      auto l = acquire_operations_lock(context->paths).value();
      save_state(l, repeat).value();
    }
    const std::string task = repeat.operations.begin()->first;
    // Measures the full round trip: handing the coroutine to the workers, admission with its lock
    // and ledger load, and waiting for the answer.
    const double answered = time_ms(
        [&] {
          auto r = boost::asio::co_spawn(runtime.workers(),
                                         run_lifecycle_task(context, task, OperationKind::Delete,
                                                            LifecycleRequest{request_id, {}, {}}, {}),
                                         boost::asio::use_future)
                       .get();
          // A refusal may return sooner than an answer, so an error ends the run and is not
          // counted as a sample.
          if (!r) std::abort();
        },
        rounds);
    // The ratios set the cost against the disk's own: a save of 3 ms beside a flush of 1.5 ms
    // prints 2.00.
    std::printf("%10zu %12zu %14.3f %14.3f %16.3f %12.2f %12.2f\n", n, bytes, save, sync, answered, save / sync,
                answered / sync);
    // The context is released before the directory it was opened on is removed.
    context.reset();
    fs::remove_all(dir);
  }
  return 0;
}
