// Per-request overhead of the Engine client: container inspects made by the
// client side by side with the same request made by curl on the socket.
// Needs the real Engine and the test image zelk-test/busybox:latest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/identity.hpp"

namespace {

using namespace vantreel::engine;

// Returns the command's stdout with trailing line ends cut off. The exit status is dropped and a
// failed popen gives an empty string, so callers have to judge the text itself.
std::string run_text(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The container is created but not started, which is enough for an inspect.
struct Fixture {
  Fixture() {
    id = run_text("docker create --label io.zelk.test=engine-bench zelk-test/busybox:latest sh 2>/dev/null");
  }
  ~Fixture() { std::system(("docker rm -f " + id + " >/dev/null 2>&1").c_str()); }
  std::string id;
};

Fixture& fixture() {
  // Built on the first call and destroyed at process exit, so both benchmarks inspect the same
  // container.
  static Fixture f;
  return f;
}

void BM_ClientInspect(benchmark::State& state) {
  const std::string id = fixture().id;
  auto client = new_engine_client("/var/run/docker.sock").value();
  boost::asio::io_context context;
  // The probe has to come first, because an unprobed client sends no inspect; here it also stays
  // outside the timed loop.
  auto probe = boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<bool> { co_return (co_await probe_engine_identity(client)).has_value(); },
      boost::asio::use_future);
  context.run();
  // A full container id has 64 characters; a failed create typically leaves an empty id and ends
  // here.
  if (!probe.get() || id.size() != 64) {
    state.SkipWithError("no Engine or no test container");
    return;
  }
  for (auto _ : state) {
    // The previous run() ended out of work and left the context stopped. Without restart() the
    // next run() would return at once and done.get() would wait forever.
    context.restart();
    auto done = boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<bool> { co_return (co_await inspect_container(client, id)).has_value(); },
        boost::asio::use_future);
    context.run();
    if (!done.get()) state.SkipWithError("inspect failed");
  }
}
BENCHMARK(BM_ClientInspect)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_CurlInspect(benchmark::State& state) {
  const std::string id = fixture().id;
  // With -f curl exits non-zero on HTTP errors of 400 and above, which the loop's status check
  // relies on.
  const std::string command =
      "curl -sf --unix-socket /var/run/docker.sock -o /dev/null http://localhost/v1.44/containers/" + id + "/json";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlInspect)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
