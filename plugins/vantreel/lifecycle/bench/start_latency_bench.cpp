// Start latency: the time from an instance.start task (admission, create,
// pre-start checks, read-only attach and event anchor, start, confirmation)
// to its result, for a busybox instance with running limits, side by side
// with `docker run -d` of the same image and limits on the same Engine.
// Every round starts a new instance (so both sides create and start).
//
//   vantreel_start_latency_bench [rounds]   (ZELK_TEST_ENGINE_SOCKET, ZELK_TEST_IMAGE)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel/async.hpp"
#include "vantreel/lifecycle/executor.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel_testing/env.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


// Takes a copy, so sorting leaves the caller's samples in order. An odd count gives the middle
// value, an even one the mean of the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives
// (2 + 3) / 2 = 2.5. The vector must not be empty; main checks that before calling.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantreel;
  using namespace vantreel::operations;
  using namespace vantreel::lifecycle;
  // Text that is not a number reads as 0 and, like a negative count, is raised to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string socket = vantreel::testing::machine::engine_socket();
  const std::string image = vantreel::testing::machine::test_image();
  const std::string docker = "docker -H unix://" + socket + " ";

  std::string templ = (fs::temp_directory_path() / "vantreel-start-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of `templ`.
  const fs::path dir = ::mkdtemp(templ.data());
  ::chmod(dir.c_str(), 0700);
  // Besides identifying the node, this random id labels the plain containers, so the cleanup can
  // find them.
  const core::Uuid node = core::Uuid::v4();
  { std::ofstream(dir / "node-identity.json") << R"({"nodeId":")" << node.str() << R"("})"; }
  ::chmod((dir / "node-identity.json").c_str(), 0600);

  ombrel::Runtime runtime(2, 2);
  auto opened = open_docker_context(dir, Settings{socket});
  if (!opened) {
    std::fprintf(stderr, "context: %s\n", opened.error().full_text().c_str());
    return 1;
  }
  std::shared_ptr<DockerContext> context = *opened;

  std::vector<double> provider;
  std::vector<double> plain;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    const core::Uuid id = core::Uuid::v4();
    {
      // The lock spans the load and the save, so no other writer can slip in between; the block
      // ends before the timed task begins.
      auto lock = acquire_operations_lock(context->paths);
      Data data = load_state(context->paths.data_dir).value();
      Entry e;
      e.instance.instance_id = id;
      e.instance.name = "bench";
      e.instance.revision = 1;
      e.instance.config.image = image;
      e.instance.config.args = {"sleep", "60"};
      e.instance.config.network_mode = NetworkMode::Host;
      // These match the flags of the plain run below: 500 for --cpus 0.5, 64 << 20 = 67108864
      // bytes for --memory 64m, and 64 for --pids-limit. Change both sides together, or the ratio
      // compares different work.
      e.instance.config.limits = ResourceLimits{500, 64ull << 20, 64};
      data.instances[id] = e;
      if (!lock || !save_state(*lock, data)) return 1;
    }
    LifecycleRequest request{id, std::nullopt, {}};
    const auto t0 = Clock::now();
    // get() blocks until the coroutine has finished on the workers, so the interval covers the
    // whole task.
    auto result = boost::asio::co_spawn(runtime.workers(),
                                        run_lifecycle_task(context, "bench-" + id.str(), OperationKind::Start,
                                                           request, {}, &execute_lifecycle_start),
                                        boost::asio::use_future)
                      .get();
    const auto t1 = Clock::now();
    if (!result) {
      std::fprintf(stderr, "start failed: %s\n", result.error().message.c_str());
      // A failed start adds no sample, but the plain side of the round still runs, so the two
      // vectors can differ in length.
      ++failures;
    } else {
      provider.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }

    const std::string run = docker + "run -d --network host --cpus 0.5 --memory 64m --pids-limit 64 --label io.zelk.node=" +
                            node.str() + " --label io.zelk.bench=start " + image + " sleep 60 >/dev/null";
    // This interval also includes starting the shell and the docker client; -d keeps the 60 second
    // sleep out of it.
    const auto t2 = Clock::now();
    const int rc = std::system(run.c_str());
    const auto t3 = Clock::now();
    if (rc == 0) plain.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  // Runs after the last round, so removal is not part of any sample; -a also lists containers that
  // have already exited.
  std::system((docker + "rm -f $(" + docker + "ps -aq --filter label=io.zelk.node=" + node.str() +
               ") >/dev/null 2>&1").c_str());
  // Drops this reference to the context before its directory is deleted; the error_code overload
  // keeps a failed removal from throwing.
  context.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);

  if (provider.empty() || plain.empty()) {
    std::fprintf(stderr, "no measurement (%d failures)\n", failures);
    return 1;
  }
  const double p = median_ms(provider);
  const double d = median_ms(plain);
  std::printf("rounds %d (failures %d)\n", rounds, failures);
  std::printf("instance.start to result, median: %.1f ms (min %.1f)\n", p,
              *std::min_element(provider.begin(), provider.end()));
  std::printf("docker run -d, median:              %.1f ms (min %.1f)\n", d,
              *std::min_element(plain.begin(), plain.end()));
  // Above 1 the provider is slower: medians of 300 ms and 200 ms print 1.50.
  std::printf("ratio instance.start / docker run -d: %.2f\n", p / d);
  return 0;
}
