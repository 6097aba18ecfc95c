// Reading a ledger of 10,000 instances (one settled receipt each, about
// 900 bytes an instance), side by
// side with the reference reader the scanner replaced: the scan alone (every
// event made), the scan with the record checks of the ledger, and writing
// the ledger back. Usage: vantreel_ledger_read_bench [instances [file to save the
// ledger text in, for measuring other readers on the same bytes [reads:
// only this reader, that many times [any: the scan alone]]]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "reference/old_tokenizer.hpp"
#include "vantreel/state/ledger.hpp"

using namespace vantreel;
using Clock = std::chrono::steady_clock;

namespace {

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The medians of `rounds` runs of each of two readers, taken in turn so that
// the load of a shared machine falls on both alike.
template <class A, class B>
std::pair<double, double> side_by_side(A a, B b, int rounds) {
  std::vector<double> first, second;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    a();
    first.push_back(elapsed_ms(t0));
    t0 = Clock::now();
    b();
    second.push_back(elapsed_ms(t0));
  }
  return {median(first), median(second)};
}

Data ledger_of(std::size_t n) {
  Data data;
  for (std::size_t i = 0; i < n; ++i) {
    const core::Uuid id = core::Uuid::v4();
    Entry e;
    e.instance.instance_id = id;
    e.instance.name = "server-" + std::to_string(i);
    e.instance.revision = 3;
    e.instance.config.image = "registry.example/game/server:1.0";
    e.instance.config.args = {"--port", "27015", "--motd", "Server \"" + std::to_string(i) + "\"\n"};
    e.instance.config.env = {{"EULA", "true"}};
    for (std::uint16_t p = 0; p < 1; ++p) {
      Port port;
      port.host_port = static_cast<std::uint16_t>(20000 + i % 40000 + p);
      port.container_port = static_cast<std::uint16_t>(27015 + p);
      e.instance.config.ports.push_back(port);
    }
    Mount mount;
    mount.source = "/srv/games/" + std::to_string(i) + "/data";
    mount.target = "/data";
    e.instance.config.mounts.push_back(mount);
    data.instances[id] = e;
    core::json::Value receipt = core::json::Value::object();
    receipt["deleted"] = false;
    receipt["instanceId"] = id.str();
    receipt["revision"] = 3;
    char task[32];
    std::snprintf(task, sizeof task, "task-%08zu", i);
    data.operations[task] = Operation{id, std::string(64, 'a'), std::nullopt, Outcome(receipt)};
  }
  return data;
}

core::json::ReadResult<Data> read_with_reference(std::string_view text) {
  core::json::EventStream stream = core::json::reference::tokenize(text);
  core::json::Reader r(stream);
  Data out;
  if (!core::json::Codec<Data>::read(r, out) || !core::json::expect_end(r)) return std::unexpected(r.take_error());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const Data data = ledger_of(n);
  const std::string text = core::json::write_text(data);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("ledger of %zu instances: %zu bytes\n", n, text.size());
  if (argc > 2) std::ofstream(argv[2], std::ios::binary) << text;
  const int rounds = 15;
  if (argc > 3 && std::string_view(argv[3]) == "cold") {
    malloc_trim(0);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = Clock::now();
    auto d = read_ledger_text(text);
    const double ms = elapsed_ms(t0);
    getrusage(RUSAGE_SELF, &after);
    if (!d || d->instances.size() != n) return 1;
    std::printf("cold read: %.1f ms, %ld minor faults\n", ms, after.ru_minflt - before.ru_minflt);
    return 0;
  }
  if (argc > 3) {
    // Only the scanner's reading, for a profiler; the best and the median
    // time of one read, and apart from it those of freeing what it read
    // (which the start and the ledger transactions leave to a background
    // thread).
    const bool scan_only = argc > 4;
    std::vector<double> times, frees;
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      const auto t0 = Clock::now();
      if (scan_only) {
        auto s = core::json::tokenize(text);
        s.fill_all();
        times.push_back(elapsed_ms(t0));
        continue;
      }
      auto d = read_ledger_text(text);
      times.push_back(elapsed_ms(t0));
      if (!d) return 1;
      const auto t1 = Clock::now();
      d = std::unexpected(std::string());
      frees.push_back(elapsed_ms(t1));
    }
    auto report = [&](const char* what, const std::vector<double>& v) {
      if (v.empty()) return;
      const double best = *std::min_element(v.begin(), v.end());
      std::printf("%s: best %.1f ms (%.0f MB/s), median %.1f ms\n", what, best, mb / best * 1e3, median(v));
    };
    report(scan_only ? "scan" : "scan + record checks", times);
    if (!frees.empty()) {
      std::vector<double> both;
      for (std::size_t i = 0; i < times.size(); ++i) both.push_back(times[i] + frees[i]);
      report("freeing the ledger read", frees);
      report("both", both);
    }
    return 0;
  }

  const auto [old_scan, new_scan] = side_by_side(
      [&] {
        auto s = core::json::reference::tokenize(text);
        if (s.events.empty()) std::abort();
      },
      [&] {
        auto s = core::json::tokenize(text);
        s.fill_all();
        if (s.events.empty()) std::abort();
      },
      rounds);
  const auto [old_read, new_read] = side_by_side(
      [&] {
        if (!read_with_reference(text)) std::abort();
      },
      [&] {
        auto d = read_ledger_text(text);
        if (!d || d->instances.size() != n) std::abort();
      },
      rounds);
  const auto [write, ignored] = side_by_side(
      [&] {
        if (core::json::write_text(data).size() != text.size()) std::abort();
      },
      [] {}, rounds);
  (void)ignored;

  std::printf("%-34s %12s %10s %12s %10s\n", "", "reference ms", "MB/s", "scanner ms", "MB/s");
  std::printf("%-34s %12.1f %10.0f %12.1f %10.0f\n", "scan (every event made)", old_scan, mb / old_scan * 1e3,
              new_scan, mb / new_scan * 1e3);
  std::printf("%-34s %12.1f %10.0f %12.1f %10.0f\n", "scan + ledger record checks", old_read,
              mb / old_read * 1e3, new_read, mb / new_read * 1e3);
  std::printf("%-34s %12s %10s %12.1f %10.0f\n", "write (save_state's serialiser)", "", "", write,
              mb / write * 1e3);
  return 0;
}
