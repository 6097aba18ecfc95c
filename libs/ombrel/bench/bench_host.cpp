// The benchmark host: drives the test plugin with trivial calls, 64 in
// flight, and reports calls per second, the 50th and 99th percentile latency,
// the time from process start to "ready" and the plugin's resident memory
// after 100,000 calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "ombrel_testing/host.hpp"

namespace {

namespace t = ombrel::testing;
using Clock = std::chrono::steady_clock;

// Each benchmark starts its own plugin process, completes the hello/ready handshake, and ends it
// with a shutdown frame and a wait for its exit. In between, drive keeps a window of calls open
// from a single thread: a reply frees a place and the next call fills it. Replies are matched to
// calls by sequence number, and the caller owns that counter so that numbers stay unique across
// several drive runs on one plugin.
constexpr std::size_t kInFlight = 64;

std::unique_ptr<t::PluginProcess> start_plugin() {
  auto p = std::make_unique<t::PluginProcess>(t::ProcessOptions{OMBREL_TEST_PLUGIN, {}, {}, {}});
  p->send(t::hello());
  auto ready = p->read_json();
  if (ready["type"] != "ready") throw std::runtime_error("no ready frame");
  return p;
}

// Every call shares the request id "r"; only the sequence tells them apart.
std::string call_body(std::uint64_t sequence) {
  return R"({"type":"call","sequence":)" + std::to_string(sequence) + R"(,"requestId":"r","action":"echo","input":{}})";
}

// Runs `calls` trivial calls with kInFlight in flight; returns the latencies.
std::vector<double> drive(t::PluginProcess& p, std::uint64_t& next, std::size_t calls) {
  std::unordered_map<std::uint64_t, Clock::time_point> sent;
  std::vector<double> latencies;
  latencies.reserve(calls);
  std::size_t issued = 0;
  auto issue = [&] {
    const std::uint64_t seq = ++next;
    // Stamped before the write, so the latency includes sending the frame.
    sent[seq] = Clock::now();
    p.write_frame(call_body(seq));
    ++issued;
  };
  while (issued < std::min(calls, kInFlight)) issue();
  // Counts replies, not calls sent. With 100 calls, 64 go out first, the first 36 replies each
  // release one more, and the last 64 only drain, so nothing is in flight on return.
  while (latencies.size() < calls) {
    auto body = p.read_frame();
    if (!body) throw std::runtime_error("plugin output ended");
    const auto at = body->find("\"sequence\":");
    // The searched text is 11 characters long, and stoull stops at the first non-digit. No full
    // JSON parse falls inside the measured latency.
    const std::uint64_t seq = std::stoull(body->substr(at + 11));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[seq]).count());
    sent.erase(seq);
    if (issued < calls) issue();
  }
  return latencies;
}

// Takes a copy because it sorts; v must not be empty. The index is rounded down: 100 values at
// 0.99 give 98.01, so v[98].
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// stol skips the blanks after "VmRSS:" and stops before the unit. Gives -1 when no such line can
// be read.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_TrivialCalls64InFlight(benchmark::State& state) {
  auto p = start_plugin();
  std::uint64_t next = 0;
  drive(*p, next, 2000);  // warm-up
  std::vector<double> all;
  for (auto _ : state) {
    auto lat = drive(*p, next, 10'000);
    all.insert(all.end(), lat.begin(), lat.end());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
  // A rate counter is divided by the elapsed time, here wall time because of UseRealTime: 100,000
  // calls in 2 s report 50,000.
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(all.size()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  p->send(t::shutdown());
  p->wait_exit();
}
BENCHMARK(BM_TrivialCalls64InFlight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_StartToReady(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto p = start_plugin();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    // Keeps the plugin's exit out of the reported time; the sample in times is already taken.
    state.PauseTiming();
    p->send(t::shutdown());
    p->wait_exit();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_ResidentMemoryAfter100kCalls(benchmark::State& state) {
  for (auto _ : state) {
    auto p = start_plugin();
    const long before = rss_kib(p->pid());
    std::uint64_t next = 0;
    // Returns with every call answered, so the second reading sees an idle plugin.
    drive(*p, next, 100'000);
    state.counters["rss_ready_kib"] = static_cast<double>(before);
    state.counters["rss_after_100k_kib"] = static_cast<double>(rss_kib(p->pid()));
    p->send(t::shutdown());
    p->wait_exit();
  }
}
BENCHMARK(BM_ResidentMemoryAfter100kCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
