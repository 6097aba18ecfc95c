// terminalAttach through the real provider and the real Engine (a program,
// not a test):
//   replay   a full journal (128 records of 8 KiB) to a new attach, from
//            streamOpen to ended, one streamPoll per event as the host
//            grants them; records/s and bytes/s
//   echo     one input byte to its TTY echo while attached: Input frame to
//            the output event that carries the byte; p50 and p99, beside the
//            same round trip over the Engine's attach endpoint directly.
//            Each input follows the previous echo after a random pause of
//            0 to 250 ms (the same pauses on both sides), so inputs land at
//            any point of the provider's follow cycle.
//
// Usage: attach_bench <vantreel program> [replays] [echo samples] [seed]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vantreel_testing/attach_host.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/terminal/journal.hpp"

using namespace vantreel;
using namespace vantreel::terminal;
using namespace vantreel::terminal::attach_host;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// An ended run of the instance's container in the ledger's history, with a
// full journal.
core::Uuid add_replay_run(const TestNode& node) {
  const core::Uuid run_id = core::Uuid::v4();
  Run run = node.current_run_view(run_id);
  run.state = InstanceState::Exited;
  run.exit_code = 0;
  auto lock = acquire_operations_lock(node.paths()).value();
  Data data = load_state(node.paths().data_dir).value();
  data.instances.at(node.instance_id()).history.emplace(run_id, run);
  if (!save_state(lock, data)) throw std::runtime_error("ledger not saved");
  auto writer = open_journal_writer(node.journal_dir(run_id)).value().value();
  const std::string record(kMaxJournalRecord, 'r');
  for (std::uint64_t i = 0; i < kJournalReadable; ++i) writer = append_journal_record(std::move(writer), record).value();
  if (!end_journal(std::move(writer), JournalStatus::exited(0))) throw std::runtime_error("journal not ended");
  return run_id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: attach_bench <vantreel program> [replays] [echo samples]\n");
    return 2;
  }
  const std::string binary = argv[1];
  const int replays = argc > 2 ? std::atoi(argv[2]) : 10;
  const int samples = argc > 3 ? std::atoi(argv[3]) : 200;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : std::random_device{}();
  // The pause before each echo sample (five warm-up rounds first).
  std::vector<std::chrono::microseconds> pauses;
  {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> us(0, 250'000);
    for (int i = -5; i < samples; ++i) pauses.emplace_back(us(gen));
  }
  const std::string label = core::Uuid::v4().str();
  int status = 0;
  try {
    TestNode node;
    const core::Uuid live_run = node.start_instance({"sh"}, label);
    std::vector<core::Uuid> replay_runs;
    for (int i = 0; i < replays; ++i) replay_runs.push_back(add_replay_run(node));
    Provider p(node.provider_options(binary));
    std::uint64_t stream = 1;

    // ---- replay
    std::vector<double> replay_us;
    for (const auto& run : replay_runs) {
      node.wait_lock_free();
      const auto t0 = Clock::now();
      p.open(stream, open_payload(node.instance_ref(), run));
      std::size_t records = 0;
      std::size_t bytes = 0;
      for (;;) {
        Seen seen = p.next(stream);
        if (!seen.event) throw std::runtime_error("replay stream ended early: " + seen.message);
        if (const auto* o = std::get_if<TerminalOutput>(&*seen.event)) {
          ++records;
          bytes += o->data.size();
        }
        if (std::holds_alternative<TerminalEnded>(*seen.event)) break;
      }
      replay_us.push_back(micros(Clock::now() - t0));
      if (records != kJournalReadable || bytes != kJournalReadable * kMaxJournalRecord) {
        throw std::runtime_error(fmt::format("replayed {} records, {} bytes", records, bytes));
      }
      p.next(stream, 10s, false);  // streamClosed
      ++stream;
    }
    const double replay_p50 = percentile(replay_us, 0.5);
    fmt::print("replay of {} records x {} B ({} runs): p50 {:.1f} ms -> {:.0f} records/s, {:.1f} MiB/s\n",
               kJournalReadable, kMaxJournalRecord, replays, replay_p50 / 1000.0,
               static_cast<double>(kJournalReadable) / (replay_p50 / 1e6),
               static_cast<double>(kJournalReadable * kMaxJournalRecord) / (replay_p50 / 1e6) / 1048576.0);

    // ---- echo through the provider
    node.wait_lock_free();
    p.open(stream, open_payload(node.instance_ref(), live_run));
    if (!p.next(stream).event) throw std::runtime_error("no opened");
    std::vector<double> provider_us;
    std::uint64_t id = 0;
    for (int i = -5; i < samples; ++i) {  // five warm-up rounds
      const char byte = static_cast<char>('a' + (i + 26) % 26);
      std::this_thread::sleep_for(pauses[static_cast<std::size_t>(i + 5)]);
      const auto t0 = Clock::now();
      p.send_input(stream, ++id, std::string(1, byte));
      for (;;) {
        Seen seen = p.next(stream);
        if (!seen.event) throw std::runtime_error("echo stream ended: " + seen.code + " " + seen.message);
        const auto* o = std::get_if<TerminalOutput>(&*seen.event);
        if (o != nullptr && o->data.find(byte) != std::string::npos) break;
      }
      if (i >= 0) provider_us.push_back(micros(Clock::now() - t0));
      if (i % 50 == 49) p.send_input(stream, ++id, "\x15");  // clear the line
    }

    // ---- echo over the Engine's attach directly
    const std::string container = node.container_id();
    std::vector<double> engine_us = block_on<std::vector<double>>([&]() -> ombrel::Async<std::vector<double>> {
      auto client = co_await probed_client();
      auto attached = co_await engine::attach_container(client, container, true);
      if (!attached) throw std::runtime_error(engine::to_string(attached.error()));
      engine::RawStream s = std::move(*attached);
      std::vector<double> out;
      std::array<char, 8192> buffer{};
      for (int i = -5; i < samples; ++i) {
        const char byte = static_cast<char>('A' + (i + 26) % 26);
        const Clock::duration pause = pauses[static_cast<std::size_t>(i + 5)];
        co_await ombrel::sleep_for(pause);
        const auto t0 = Clock::now();
        const std::string one(1, byte);
        auto wrote = co_await s.write_all(one);
        if (!wrote) throw std::runtime_error("engine attach write failed");
        for (;;) {
          auto got = co_await s.read_some(buffer);
          if (!got || *got == 0) throw std::runtime_error("engine attach ended");
          if (std::string_view(buffer.data(), *got).find(byte) != std::string_view::npos) break;
        }
        if (i >= 0) out.push_back(micros(Clock::now() - t0));
        if (i % 50 == 49) {
          const std::string clear = "\x15";
          auto cleared = co_await s.write_all(clear);
          if (!cleared) throw std::runtime_error("engine attach write failed");
        }
      }
      co_return out;
    });

    const double pp50 = percentile(provider_us, 0.5), pp99 = percentile(provider_us, 0.99);
    const double ep50 = percentile(engine_us, 0.5), ep99 = percentile(engine_us, 0.99);
    fmt::print("echo of one input byte ({} samples, random pauses of 0-250 ms, seed {}):\n", samples, seed);
    fmt::print("  through the provider   p50 {:8.0f} us   p99 {:8.0f} us\n", pp50, pp99);
    fmt::print("  Engine attach directly p50 {:8.0f} us   p99 {:8.0f} us\n", ep50, ep99);
    fmt::print("  ratio                  p50 {:8.1f}x     p99 {:8.1f}x\n", pp50 / ep50, pp99 / ep99);
    p.shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "attach_bench: %s\n", e.what());
    status = 1;
  }
  remove_labelled(label);
  return status;
}
