// Throughput of streams and bridge streams through the real test plugin:
// the benchmark plays the host over the process's pipes, so every figure
// includes framing, JSON on both sides and the pipe round trips.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/digest.hpp"
#include "ombrel_testing/host.hpp"

namespace {

namespace t = ombrel::testing;
using t::Value;

std::unique_ptr<t::PluginProcess> start(std::vector<std::pair<std::string, std::string>> env) {
  auto p = std::make_unique<t::PluginProcess>(
      t::ProcessOptions{OMBREL_TEST_PLUGIN, {}, std::move(env), {"ZELK_PLUGIN_CONFIG_PATH"}});
  p->send(t::hello());
  if (!p->read_frame()) throw std::runtime_error("no ready frame");
  return p;
}

Value bytes_json(const std::string& s) {
  Value a = Value::array();
  for (unsigned char c : s) a.push_back(static_cast<unsigned>(c));
  return a;
}

// One streamPoll, one streamEvent of `range(0)` bytes.
void StreamEvents(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto process = start({{"OMBREL_TEST_DECL", "streams"}});
  auto& p = *process;
  p.send(Value{{"type", "streamOpen"},
               {"streamId", 1},
               {"method", "terminalAttach"},
               {"payload", bytes_json("count 1000000000 " + std::to_string(size))}});
  const std::string poll = Value{{"type", "streamPoll"}, {"streamId", 1}}.dump();
  for (auto _ : state) {
    p.write_frame(poll);
    auto frame = p.read_frame();
    if (!frame) {
      state.SkipWithError("no event");
      break;
    }
    benchmark::DoNotOptimize(frame->size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  p.send(t::shutdown());
  p.wait_exit();
}
BENCHMARK(StreamEvents)->Arg(64)->Arg(65'536)->UseRealTime();

// Data packets of `range(0)` bytes echoed by the bridge service, with the
// host keeping its window of 4 packets full.
void BridgeEcho(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto process = start({});
  auto& p = *process;
  p.send(Value{{"type", "bridgeIncoming"}, {"streamId", 1}, {"operation", "run"}, {"params", {{"mode", "echo"}}}});
  const std::string data =
      Value{{"type", "bridgePacket"},
            {"streamId", 1},
            {"side", "provider"},
            {"packet", {{"kind", "data"}, {"data", core::base64_encode(std::string(size, 'b'))}}}}
          .dump();
  const std::string credit =
      Value{{"type", "bridgePacket"}, {"streamId", 1}, {"side", "provider"}, {"packet", {{"kind", "credit"}}}}.dump();
  for (int i = 0; i < 4; ++i) p.write_frame(data);
  for (auto _ : state) {
    // The credit for one packet, then its echo.
    bool echoed = false;
    while (!echoed) {
      auto frame = p.read_frame();
      if (!frame) {
        state.SkipWithError("no frame");
        return;
      }
      echoed = frame->find(R"("kind":"data")") != std::string::npos;
    }
    p.write_frame(credit);
    p.write_frame(data);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  p.send(t::shutdown());
  p.wait_exit();
}
BENCHMARK(BridgeEcho)->Arg(64)->Arg(65'536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
