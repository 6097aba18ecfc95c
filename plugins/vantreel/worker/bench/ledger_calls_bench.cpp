// The ledger through the provider program, as the node agent drives it
// (frames on standard input and output): the time from process start to
// "ready"; a repeated task id and a new task (a delete that needs no
// Engine) at 30 instances with 1,000 receipts and at 10,000 instances with
// as many receipts; the resident memory of 64 concurrent instance.list calls
// on a ledger of 40,000 receipts (its peak and what stays once the calls are
// answered); and 64 calls in flight for five seconds mixing instance.save
// with instance.get and instance.list on one instance, where no view may
// fail.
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
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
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
  double repeat_ms = 0, new_ms = 0;              // 10,000 instances
  double small_repeat_ms = 0, small_new_ms = 0;  // 30 instances, 1,000 receipts
  std::size_t ledger_bytes = 0;
  double base_mib = 0, peak_mib = 0, idle_mib = 0;
  std::size_t list_bytes = 0;
  int list_errors = 0;
  long views = 0, view_failures = 0, saves = 0, saves_busy = 0;
};

// A repeated task id and new tasks on the ledger the provider runs on: one
// delete (settled at once, no container), the same task again, then
// deletes of other instances under new task ids. Medians in ms.
void measure_tasks(Provider& provider, const Data& data, double& repeat_ms, double& new_ms) {
  // One delete of `id` under `task`: its time, or none when it failed.
  auto timed_delete = [&](const core::Uuid& id, const std::string& task) -> std::optional<double> {
    const auto t0 = Clock::now();
    const Value reply = provider.call("instance.delete", R"({"instanceId":")" + id.str() + R"("})", task);
    const double ms = ms_since(t0);
    if (reply.value("type", "") == "result") return ms;
    std::fprintf(stderr, "delete %s failed: %s\n", task.c_str(), reply.dump().c_str());
    return std::nullopt;
  };
  const core::Uuid first = data.instances.begin()->first;
  if (!timed_delete(first, "bench-repeat")) return;
  std::vector<double> repeat;
  for (int i = 0; i < 15; ++i) {
    auto ms = timed_delete(first, "bench-repeat");
    if (!ms) return;
    repeat.push_back(*ms);
  }
  repeat_ms = median(repeat);
  std::vector<double> fresh;
  auto next = std::next(data.instances.begin());
  for (int i = 0; i < 15 && next != data.instances.end(); ++i, ++next) {
    auto ms = timed_delete(next->first, "bench-new-" + std::to_string(i));
    if (!ms) return;
    fresh.push_back(*ms);
  }
  new_ms = median(fresh);
}

// Start to ready, a repeated task id and new tasks at 10,000 instances; the
// same tasks at 30 instances with 1,000 receipts.
void measure_ready_and_tasks(const std::string& program, Figures& out) {
  {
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
    measure_tasks(provider, data, out.repeat_ms, out.new_ms);
  }
  Provider provider(program, {.name = "ledger-bench", .engine = false});
  const Data data = vantreel::testing::bench_ledger(30, 1'000);
  place_ledger(provider, data);
  if (!provider.launch()) return;
  measure_tasks(provider, data, out.small_repeat_ms, out.small_new_ms);
}

// 64 calls in flight for five seconds on one instance: every fourth an
// instance.save (a new revision), the others instance.get and instance.list.
// A view answers in every case; a save may find the lock busy.
void measure_views_during_saves(const std::string& program, Figures& out) {
  Provider provider(program, {.name = "ledger-bench", .engine = false});
  Data data = vantreel::testing::bench_ledger(30, 1'000);
  const core::Uuid id = data.instances.begin()->first;
  place_ledger(provider, data);
  if (!provider.launch()) return;
  const Value save_input = *core::json::parse_value(R"({"instanceId":")" + id.str() +
                                        R"(","name":"racing","config":{"mode":"docker","image":"img:1"}})");
  const Value get_input = *core::json::parse_value(R"({"instanceId":")" + id.str() + R"("})");
  struct Sent {
    std::uint64_t sequence;
    bool save;
  };
  std::deque<Sent> in_flight;
  std::uint64_t n = 0;
  auto send = [&] {
    const bool save = n % 4 == 0;
    const bool get = n % 4 == 1;
    ++n;
    const std::uint64_t sequence = save  ? provider.host().send_call("instance.save", save_input)
                                   : get ? provider.host().send_call("instance.get", get_input)
                                         : provider.host().send_call("instance.list");
    in_flight.push_back({sequence, save});
  };
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (in_flight.size() < 64) send();
  while (!in_flight.empty()) {
    const Sent sent = in_flight.front();
    in_flight.pop_front();
    auto reply = provider.host().reply(sent.sequence, std::chrono::seconds(60));
    const bool ok = reply && reply->json.value("type", "") == "result";
    if (sent.save) {
      ++out.saves;
      if (!ok) ++out.saves_busy;
    } else {
      ++out.views;
      if (!ok) {
        if (out.view_failures == 0 && reply) std::fprintf(stderr, "a view failed: %s\n", reply->json.dump().c_str());
        ++out.view_failures;
      }
    }
    if (Clock::now() < end) send();
  }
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
    measure_ready_and_tasks(programs[i], figures[i]);
    measure_list_burst(programs[i], figures[i]);
    measure_views_during_saves(programs[i], figures[i]);
  }
  print_load_parts(vantreel::testing::bench_ledger(10'000, 10'000));
  std::printf("ledgers: %zu bytes (10,000 instances, 10,000 receipts); %zu bytes (200 instances, 40,000 receipts)\n",
              figures.back().ledger_bytes, figures.back().list_bytes);
  std::printf("%-11s %9s %14s %11s %14s %11s %9s %9s %9s %7s %13s %10s  %s\n", "", "ready ms", "repeat id ms",
              "new ms", "repeat id ms", "new ms", "base MiB", "peak MiB", "idle MiB", "errors", "views failed",
              "saves busy", "program");
  std::printf("%-11s %9s %26s %26s %29s %7s %24s\n", "", "", "(10,000 instances)", "(30 inst., 1,000 receipts)",
              "(64 instance.list)", "", "(64 in flight, saves)");
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const Figures& f = figures[i];
    std::printf("%-11s %9.1f %14.2f %11.2f %14.2f %11.2f %9.1f %9.1f %9.1f %7d %6ld/%-6ld %4ld/%-5ld  %s\n",
                i + 1 == programs.size() ? "this build" : "other", f.ready_ms, f.repeat_ms, f.new_ms,
                f.small_repeat_ms, f.small_new_ms, f.base_mib, f.peak_mib, f.idle_mib, f.list_errors,
                f.view_failures, f.views, f.saves_busy, f.saves, programs[i].c_str());
  }
  return 0;
}
