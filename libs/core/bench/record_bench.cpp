// How fast a frame-sized body is read: a typical call frame, and bodies up to
// the frame limit of 4 MiB (reading must stay linear in the body size).
#include <benchmark/benchmark.h>

#include <string>

#include "core/json_record.hpp"

namespace {

// Target of both the small-frame and the object-body benchmark; `input` becomes a whole Value
// tree, while the other members are plain codecs.
struct Call {
  std::uint64_t sequence = 0;
  std::string request_id;
  std::string action;
  core::json::Value input;
  std::optional<std::string> task_id;
  std::optional<std::uint64_t> task_generation;
};

struct Payload {
  std::uint64_t stream_id = 0;
  // As a vector of std::uint8_t this takes SequenceCodec's byte path, which copies whole runs
  // instead of reading element by element.
  std::vector<std::uint8_t> payload;
};

}  // namespace

template <>
struct core::json::Record<Call> {
  static constexpr std::string_view expecting = "struct Call";
  // The benchmark texts carry a "type" member that has no entry in `fields`, so unknown names have
  // to be skipped for them to read.
  static constexpr Unknown unknown = Unknown::Skip;
  // ObjectCodec refuses any `input` that is not an object. The defaulted fields may be absent, as
  // they are in BM_ObjectBody's text.
  static constexpr auto fields = std::make_tuple(
      field<&Call::sequence>("sequence"), field<&Call::request_id>("requestId"), field<&Call::action>("action"),
      field<&Call::input, ObjectCodec>("input"), field<&Call::task_id>("taskId").defaulted(),
      field<&Call::task_generation>("taskGeneration").defaulted());
};

template <>
struct core::json::Record<Payload> {
  static constexpr std::string_view expecting = "struct Payload";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&Payload::stream_id>("streamId"), field<&Payload::payload>("payload"));
};

namespace {

const char kCall[] =
    R"({"type":"call","sequence":42,"requestId":"req-42","action":"instance.start",)"
    R"("input":{"instanceId":"67e55044-10b1-426f-9247-bb680e5fe0c8","runId":null},)"
    R"("taskId":"0b7d3f7e-8d5e-4c41-9d8e-2f4f0c3e9a11","taskGeneration":1})";

void BM_CallFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto call = core::json::read_text<Call>(kCall);
    benchmark::DoNotOptimize(call);
  }
  // The - 1 leaves out the literal's terminating NUL, which is not part of the JSON.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(sizeof kCall - 1));
}
BENCHMARK(BM_CallFrame);

// A stream payload of `n` bytes: the largest bodies a frame carries.
std::string payload_body(std::size_t bytes) {
  // Needs `bytes` of at least 8, as the subtraction below is unsigned. For 65536, the 25-byte head
  // plus 16376 elements gives 65529, and the 3-byte tail ends it at 65532.
  std::string body = R"({"streamId":1,"payload":[)";
  while (body.size() < bytes - 8) body += "255,";
  body += "0]}";
  return body;
}

void BM_PayloadBody(benchmark::State& state) {
  // Built before the timed loop, so only reading is measured.
  const std::string body = payload_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto p = core::json::read_text<Payload>(body);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.SetComplexityN(state.range(0));
}
// Runs 64 KiB, 256 KiB, 1 MiB and 4 MiB, and fits the times to a linear curve.
BENCHMARK(BM_PayloadBody)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN);

// An object body: one input object with many string members.
void BM_ObjectBody(benchmark::State& state) {
  std::string body = R"({"type":"call","sequence":1,"requestId":"r","action":"a","input":{)";
  int i = 0;
  // The 64 spare bytes absorb the last member's overshoot and the 12-byte tail, keeping the body
  // below the requested size. Numbered keys stay distinct, so none replaces another in the Value.
  const auto limit = static_cast<std::size_t>(state.range(0)) - 64;
  while (body.size() < limit) body += "\"k" + std::to_string(i++) + "\":\"some value text\",";
  // A last member without a comma, since the loop leaves one behind; the braces close `input` and
  // the call.
  body += R"("end":true}})";
  for (auto _ : state) {
    auto call = core::json::read_text<Call>(body);
    benchmark::DoNotOptimize(call);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ObjectBody)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
