// The ledger through the provider program, as the node agent drives it
// (frames on standard input and output): the time from process start to
// "ready" and a repeated task id at 10,000 instances, and the resident
// memory of 64 concurrent instance.list calls on a ledger of 40,000
// receipts (its peak and what stays once the calls are answered).
//
// Usage: vantreel_ledger_calls_bench [other vantreel program ...]
// Every program given (for example a build of an earlier commit) is measured
// in the same run, beside the program of this build.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vantreel/state/store.hpp"
#include "vantreel_testing/bench_ledger.hpp"
#include "vantreel_testing/provider.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantreel;
using Clock = std::chrono::steady_clock;
using vantreel::testing::Provider;
using vantreel::testing::Value;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Writes the ledger where the provider will find it; its size in bytes.
std::size_t place_ledger(const Provider& provider, const Data& data) {
  fs::create_directories(provider.data_dir());
  ::chmod(provider.data_dir().c_str(), 0700);
  const std::string text = serialize_state(data).value();
  vantreel::testing::machine::write_private(provider.state_file(), text);
  return text.size();
}

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct Figures {
  double ready_ms = 0;
  double repeat_ms = 0;
  std::size_t ledger_bytes = 0;
  double base_mib = 0, peak_mib = 0, idle_mib = 0;
  std::size_t list_bytes = 0;
  int list_errors = 0;
};

// Start to ready, then a repeated task id, at 10,000 instances.
void measure_ready_and_repeat(const std::string& program, Figures& out) {
  Provider provider(program, {.name = "ledger-bench", .engine = false});
  const Data data = vantreel::testing::bench_ledger(10'000, 10'000);
  out.ledger_bytes = place_ledger(provider, data);
  std::vector<double> ready;
  for (int i = 0; i < 7; ++i) {
    if (provider.running()) provider.shut_down();
    const auto t0 = Clock::now();
    if (!provider.launch()) return;
    ready.push_back(ms_since(t0));
  }
  out.ready_ms = median(ready);

  // One delete, settled at once (no container), then the same task again.
  const std::string input = R"({"instanceId":")" + data.instances.begin()->first.str() + R"("})";
  const Value first = provider.call("instance.delete", input, "bench-repeat");
  if (first.value("type", "") != "result") {
    std::fprintf(stderr, "delete failed: %s\n", first.dump().c_str());
    return;
  }
  std::vector<double> repeat;
  for (int i = 0; i < 15; ++i) {
    const auto t0 = Clock::now();
    const Value again = provider.call("instance.delete", input, "bench-repeat");
    const double ms = ms_since(t0);
    if (again.value("type", "") != "result") {
      std::fprintf(stderr, "repeat failed: %s\n", again.dump().c_str());
      return;
    }
    repeat.push_back(ms);
  }
  out.repeat_ms = median(repeat);
}

// 64 instance.list calls at once, three bursts; the highest peak and the
// resident memory three seconds after the last burst.
void measure_list_burst(const std::string& program, Figures& out) {
  Provider provider(program, {.name = "ledger-bench", .engine = false});
  out.list_bytes = place_ledger(provider, vantreel::testing::bench_ledger(200, 40'000));
  if (!provider.launch()) return;
  // Let the supervisor's first passes end.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const pid_t pid = provider.process().pid();
  out.base_mib = status_mib(pid, "VmRSS");
  for (int burst = 0; burst < 3; ++burst) {
    reset_peak(pid);
    std::vector<std::uint64_t> sequences;
    for (int i = 0; i < 64; ++i) sequences.push_back(provider.host().send_call("instance.list"));
    for (auto seq : sequences) {
      auto reply = provider.host().reply(seq, std::chrono::seconds(120));
      if (!reply || reply->json.value("type", "") != "result") ++out.list_errors;
    }
    out.peak_mib = std::max(out.peak_mib, status_mib(pid, "VmHWM"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  out.idle_mib = status_mib(pid, "VmRSS");
}

// Where a whole-ledger load of this build goes, in this process: the file
// read, the text to a Data (the JSON tokenizer and the record checks), and
// freeing the Data again.
void print_load_parts(const Data& data) {
  Provider scratch(VANTREEL_BINARY, {.name = "ledger-bench", .engine = false});
  place_ledger(scratch, data);
  std::vector<double> read, parse, drop;
  for (int i = 0; i < 9; ++i) {
    auto t0 = Clock::now();
    auto bytes = read_private_file_bounded(scratch.state_file(), kStateReadLimit).value();
    read.push_back(ms_since(t0));
    t0 = Clock::now();
    auto parsed = read_ledger_text(*bytes);
    parse.push_back(ms_since(t0));
    if (!parsed) std::abort();
    t0 = Clock::now();
    { auto gone = std::move(*parsed); }
    drop.push_back(ms_since(t0));
  }
  std::printf("load_state parts at 10,000 instances, in this process: read %.1f ms, text to Data %.1f ms, free %.1f ms\n",
              median(read), median(parse), median(drop));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) programs.emplace_back(argv[i]);
  programs.emplace_back(VANTREEL_BINARY);
  std::vector<Figures> figures(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    measure_ready_and_repeat(programs[i], figures[i]);
    measure_list_burst(programs[i], figures[i]);
  }
  print_load_parts(vantreel::testing::bench_ledger(10'000, 10'000));
  std::printf("ledgers: %zu bytes (10,000 instances, 10,000 receipts); %zu bytes (200 instances, 40,000 receipts)\n",
              figures.back().ledger_bytes, figures.back().list_bytes);
  std::printf("%-14s %12s %14s %12s %12s %12s %8s  %s\n", "", "ready ms", "repeat id ms", "base MiB", "peak MiB",
              "idle MiB", "errors", "program");
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const Figures& f = figures[i];
    std::printf("%-14s %12.1f %14.1f %12.1f %12.1f %12.1f %8d  %s\n", i + 1 == programs.size() ? "this build" : "other",
                f.ready_ms, f.repeat_ms, f.base_mib, f.peak_mib, f.idle_mib, f.list_errors, programs[i].c_str());
  }
  return 0;
}
