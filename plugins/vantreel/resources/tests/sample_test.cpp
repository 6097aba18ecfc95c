// The statistics record, the sample computed from it and its JSON form, the
// resource ids, and the ledger checks of binding a target (no Engine
// needed).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ledger_fixture.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/resources/sample.hpp"
#include "vantreel/resources/sampling.hpp"
#include "vantreel/resources/stats.hpp"

namespace vantreel::resources {
namespace {

// The start that computed() passes unless a test gives another. busy_stats() puts its two
// snapshots 0.5 s and 1.25 s after this instant, so a case can step outside the run by changing
// one timestamp.
constexpr std::string_view kStart = "2024-05-01T10:00:00.000000000Z";

// ---- Stats ---------------------------------------------------------------------

TEST(StatsRecord, DecodesWhatItKnowsAndSkipsTheRest) {
  // No key is required at the top level: an empty object reads as a record with every field unset,
  // and the reply is not refused.
  auto empty = read_stats("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->id || empty->read || empty->cpu_stats || empty->networks || empty->blkio_stats);

  // An explicit null counts as an absent key, for objects, maps and strings alike.
  auto nulls = read_stats(R"({"cpu_stats":null,"networks":null,"id":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->cpu_stats || nulls->networks || nulls->id);

  // Keys the record has no field for are skipped at every depth, even with nested arrays and nulls
  // inside them, as in usage_in_kernelmode. precpu_stats comes as an array here: a struct may also
  // be given by position, in field order, so 10 lands in system_cpu_usage.
  auto full = read_stats(R"({"id":"abc","read":"r","preread":"p","name":"/x","num_procs":0,
    "cpu_stats":{"cpu_usage":{"total_usage":10,"percpu_usage":[],"usage_in_kernelmode":{"deep":[1,{"a":null}]}},
                 "system_cpu_usage":20,"online_cpus":4,"throttling_data":{"periods":0}},
    "precpu_stats":[{"total_usage":5,"percpu_usage":null},10,2],
    "memory_stats":{"usage":0,"stats":{"cache":1}},"pids_stats":{"current":3,"limit":100},
    "networks":{},"blkio_stats":{"io_service_bytes_recursive":[{"major":8,"op":"Read"},{"op":"write","value":7}]}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->id, "abc");
  ASSERT_TRUE(full->cpu_stats && full->cpu_stats->cpu_usage);
  EXPECT_EQ(full->cpu_stats->cpu_usage->total_usage, 10u);
  // An empty list stays a present, empty vector, while the null list in precpu_stats becomes an
  // unset one. The two have to stay distinct in the record.
  EXPECT_EQ(full->cpu_stats->cpu_usage->percpu_usage, std::vector<std::uint64_t>{});
  EXPECT_EQ(full->cpu_stats->online_cpus, 4u);
  ASSERT_TRUE(full->precpu_stats && full->precpu_stats->cpu_usage);
  EXPECT_EQ(full->precpu_stats->cpu_usage->total_usage, 5u);
  EXPECT_FALSE(full->precpu_stats->cpu_usage->percpu_usage);
  EXPECT_EQ(full->precpu_stats->system_cpu_usage, 10u);
  // A reported 0 is a reading and must not turn into an unset field.
  EXPECT_EQ(full->memory_stats->usage, 0u);
  EXPECT_EQ(full->pids_stats->current, 3u);
  ASSERT_TRUE(full->networks);
  EXPECT_TRUE(full->networks->empty());
  const auto& entries = *full->blkio_stats->io_service_bytes_recursive;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].op, "Read");
  // An entry may lack its value but not its op; the refusal test below covers the missing op.
  EXPECT_FALSE(entries[0].value);
  EXPECT_EQ(entries[1].value, 7u);

  // Interface names are map keys, so a repeated one is accepted and the last wins: rx_bytes is 2,
  // not 1 or 3. A repeated struct field is refused instead, as the next test shows with rx_bytes.
  auto twice = read_stats(R"({"networks":{"eth0":{"rx_bytes":1},"eth0":{"rx_bytes":2}}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->networks->at("eth0").rx_bytes, 2u);
}

TEST(StatsRecord, RefusesTheWholeReplyOnAnyFault) {
  // Each body has one fault, and that alone loses the whole reply. 4294967296 is one past the
  // largest 32-bit value. A number with a fraction or exponent is no integer, even 1e3. By
  // position, a struct needs exactly its own number of elements: [1,2] is one too many for
  // pids_stats, [null,1] one too few for cpu_stats. List elements and map values may not be null,
  // though a field may.
  struct {
    const char* body;
    const char* fault;  // a part of the reader's text
  } cases[] = {
      {R"({"cpu_stats":{"online_cpus":4294967296}})", "u32"},
      {R"({"memory_stats":{"usage":-1}})", "u64"},
      {R"({"memory_stats":{"usage":1.5}})", "u64"},
      {R"({"memory_stats":{"usage":1e3}})", "u64"},
      {R"({"blkio_stats":{"io_service_bytes_recursive":[{"value":1}]}})", "missing field `op`"},
      {R"({"blkio_stats":{"io_service_bytes_recursive":[null]}})", "struct BlockEntry"},
      {R"({"cpu_stats":{"cpu_usage":{"percpu_usage":[1,null]}}})", "u64"},
      {R"({"networks":{"eth0":{"rx_bytes":1,"rx_bytes":2}}})", "duplicate field `rx_bytes`"},
      {R"({"networks":{"eth0":null}})", "struct NetworkStats"},
      {R"({"cpu_stats":"busy"})", "struct CpuStats"},
      {R"({"pids_stats":[1,2]})", "trailing characters"},
      {R"({"cpu_stats":[null,1]})", "struct CpuStats with 3 elements"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"read":5})", "a string"},
      {R"([])", "struct Stats with 9 elements"},
      {R"({"id":"a"} x)", "trailing"},
  };
  for (const auto& c : cases) {
    auto r = read_stats(c.body);
    ASSERT_FALSE(r) << c.body;
    // Decoding faults count as protocol errors, which map_resource_target_error() later reports as
    // unavailable and not as missing.
    EXPECT_EQ(r.error().kind(), engine::DockerErrorKind::Protocol) << c.body;
    EXPECT_TRUE(r.error().message().starts_with("Engine JSON 无法解码：")) << r.error().message();
    // Only a fragment is searched for, so the reader may word the rest of its text freely as long
    // as it names the type or field at fault.
    EXPECT_NE(r.error().message().find(c.fault), std::string::npos) << c.body << ": " << r.error().message();
  }
}

// ---- compute_resource_sample -----------------------------------------------------

// A snapshot one second into the run, the previous one half a second in,
// on 2 CPUs with 10% of the system's CPU time used in between.
Stats busy_stats() {
  Stats s;
  s.id = std::string(64, 'a');
  // The digits past the millisecond are there to show truncation: .250999999 must give 250 ms,
  // where rounding would give 251.
  s.read = "2024-05-01T10:00:01.250999999Z";
  // This is 10:00:00.5 in UTC. If the offset were ignored, or the texts compared as strings,
  // preread would fall after read and the CPU percent would vanish.
  s.preread = "2024-05-01T12:00:00.5+02:00";
  // Against the previous snapshot the container used 100,000,000 more and the system 1,000,000,000
  // more, a share of 0.1. The per-CPU lists matter by their length, 2, which agrees with the
  // online count.
  s.cpu_stats = CpuStats{CpuUsage{1'100'000'000, std::vector<std::uint64_t>{1, 2}}, 20'000'000'000, 2};
  s.precpu_stats = CpuStats{CpuUsage{1'000'000'000, std::vector<std::uint64_t>{1, 2}}, 19'000'000'000, 2};
  return s;
}

// A refused computation is recorded as a failure and an empty sample returned, because gtest's
// ASSERT macros cannot be used in a function that returns a value. The caller's own checks still
// run afterwards.
ResourceSample computed(Stats s, std::string_view start = kStart) {
  auto r = compute_resource_sample(std::move(s), start, ResourceLimits{});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r.value_or(ResourceSample{});
}

TEST(ComputeSample, CpuPercentFromTheTwoSnapshots) {
  const ResourceSample s = computed(busy_stats());
  EXPECT_EQ(s.sampled_at_unix_ms, 1714557601250u);
  ASSERT_TRUE(s.cpu_percent);
  // The doubles are compared exactly, so the expected value is written as the same product, 2 CPUs
  // times 0.1 times 100, which comes to about 20. Reordering the arithmetic in the computation
  // could change the last bit and fail here.
  EXPECT_EQ(*s.cpu_percent, 2.0 * (100'000'000.0 / 1'000'000'000.0) * 100.0);

  // Each row makes one change to a good pair of snapshots. When the pair cannot be compared the
  // percent is left out and the sample still succeeds; only an unchanged total gives 0.0, which is
  // a measured idle interval. A total below the previous one must not be subtracted, since the
  // unsigned difference would wrap to a huge number.
  struct {
    const char* name;
    void (*change)(Stats&);
    std::optional<double> percent;  // none: no cpuPercent
  } cases[] = {
      {"first snapshot of the run", [](Stats& s) { s.preread = "0001-01-01T00:00:00Z"; }, std::nullopt},
      {"preread before the start", [](Stats& s) { s.preread = "2024-05-01T09:59:59.999Z"; }, std::nullopt},
      {"preread equal to read", [](Stats& s) { s.preread = s.read; }, std::nullopt},
      {"preread unreadable", [](Stats& s) { s.preread = "yesterday"; }, std::nullopt},
      {"no precpu_stats", [](Stats& s) { s.precpu_stats.reset(); }, std::nullopt},
      {"previous system 0", [](Stats& s) { s.precpu_stats->system_cpu_usage = 0; }, std::nullopt},
      {"system counters equal", [](Stats& s) { s.cpu_stats->system_cpu_usage = 19'000'000'000; }, std::nullopt},
      {"total below previous", [](Stats& s) { s.cpu_stats->cpu_usage->total_usage = 999; }, std::nullopt},
      {"total equal", [](Stats& s) { s.cpu_stats->cpu_usage->total_usage = 1'000'000'000; }, 0.0},
      {"no total", [](Stats& s) { s.precpu_stats->cpu_usage->total_usage.reset(); }, std::nullopt},
      {"online 8 against 4",
       [](Stats& s) {
         // The two snapshots disagree on the number of CPUs, so there is no single factor to
         // multiply by and no percent is given.
         s.cpu_stats->online_cpus = 8;
         s.precpu_stats->online_cpus = 4;
       },
       std::nullopt},
      {"lengths 4 and 4",
       [](Stats& s) {
         // An online count of 0 and a missing one both mean not reported, and the length of the
         // per-CPU list takes its place: 4 CPUs times 0.1 times 100 gives 40.
         s.cpu_stats->online_cpus = 0;
         s.precpu_stats->online_cpus.reset();
         s.cpu_stats->cpu_usage->percpu_usage = std::vector<std::uint64_t>(4);
         s.precpu_stats->cpu_usage->percpu_usage = std::vector<std::uint64_t>(4);
       },
       4.0 * 0.1 * 100.0},
      {"lengths 4 and 2",
       [](Stats& s) {
         // The current snapshot falls back to its list of 4 while the previous one keeps the list
         // of 2 from busy_stats(), so the mismatch is also found between fallback counts.
         s.cpu_stats->online_cpus.reset();
         s.precpu_stats->online_cpus = 0;
         s.cpu_stats->cpu_usage->percpu_usage = std::vector<std::uint64_t>(4);
       },
       std::nullopt},
      {"no count at all",
       [](Stats& s) {
         // An empty list is no count either. The previous snapshot still says 2, but that is not
         // borrowed for the current one.
         s.cpu_stats->online_cpus.reset();
         s.cpu_stats->cpu_usage->percpu_usage = std::vector<std::uint64_t>{};
       },
       std::nullopt},
      {"previous with nothing to compare",
       [](Stats& s) {
         // A previous snapshot without any count is no contradiction, so the current count of 2
         // stands and the result is 20, as in the unchanged case.
         s.precpu_stats->online_cpus.reset();
         s.precpu_stats->cpu_usage->percpu_usage.reset();
       },
       2.0 * 0.1 * 100.0},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because the change edits it and computed() consumes it.
    Stats s = busy_stats();
    c.change(s);
    EXPECT_EQ(computed(std::move(s)).cpu_percent, c.percent) << c.name;
  }
}

TEST(ComputeSample, TheSnapshotMustBelongToTheRun) {
  // Unlike a bad preread, a bad read refuses the whole sample, since nothing then ties the figures
  // to this run. In the zero-time row the start is the zero time too, so read is not before it and
  // the refusal must come from the zero time itself. An unreadable start has its own text, which
  // tells a bad ledger value from a bad reply.
  struct {
    const char* name;
    std::optional<std::string> read;
    std::string_view start;
    std::string_view text;
  } cases[] = {
      {"read missing", std::nullopt, kStart, kStatsReadOutsideRun},
      {"read before the start", "2024-05-01T09:59:59.999999999Z", kStart, kStatsReadOutsideRun},
      {"read the zero time", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", kStatsReadOutsideRun},
      {"read unreadable", "now", kStart, kStatsReadOutsideRun},
      {"bound start unreadable", "2024-05-01T10:00:01Z", "", kBadBoundStart},
  };
  for (const auto& c : cases) {
    Stats s = busy_stats();
    s.read = c.read;
    auto r = compute_resource_sample(std::move(s), c.start, ResourceLimits{});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), engine::DockerError::protocol(std::string(c.text))) << c.name;
  }
  // At the very start instant is inside the run.
  Stats at_start = busy_stats();
  // The lower bound is inclusive. The inherited preread would be half a second later than this
  // read, so it is removed to leave a plain first snapshot.
  at_start.read = std::string(kStart);
  at_start.preread.reset();
  EXPECT_EQ(computed(std::move(at_start)).sampled_at_unix_ms, 1714557600000u);
}

TEST(ComputeSample, MemoryTasksNetworkAndBlockFigures) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Stats s = busy_stats();
  s.memory_stats = MemoryStats{0};
  s.pids_stats = PidsStats{7};
  // A total needs the figure from every interface. Both report rx, giving 10 + 5 = 15; eth1 has no
  // tx, so tx is left out and not reported as the 1 from eth0, which would be too low.
  s.networks = std::map<std::string, NetworkStats>{{"eth0", {10, 1}}, {"eth1", {5, std::nullopt}}};
  // Operation names match in any letter case, so READ and Read add up to 3. Other operations are
  // ignored: total would count the same bytes again, and the Discard entry without a value does
  // not spoil the two sums.
  s.blkio_stats = BlockStats{std::vector<BlockEntry>{
      {"READ", 1}, {"Read", 2}, {"Write", 4}, {"total", 100}, {"Discard", std::nullopt}}};
  ResourceSample r = computed(std::move(s));
  EXPECT_EQ(r.memory_bytes, 0u);
  EXPECT_EQ(r.memory_kind, "cgroup_usage");
  EXPECT_EQ(r.task_count, 7u);
  EXPECT_EQ(r.task_kind, "cgroup_tasks");
  EXPECT_EQ(r.rx_bytes, 15u);
  EXPECT_FALSE(r.tx_bytes);
  EXPECT_EQ(r.read_bytes, 3u);
  EXPECT_EQ(r.write_bytes, 4u);

  // Each figure stands or falls alone. In the overflow row rx and read would wrap to 0 and are
  // dropped, while tx is still 2 and the single write keeps the largest 64-bit value. An empty map
  // or list gives no figure, not 0, as nothing was measured. One read entry without a value drops
  // the read sum.
  struct {
    const char* name;
    std::optional<std::map<std::string, NetworkStats>> networks;
    std::optional<std::vector<BlockEntry>> blocks;
    std::optional<std::uint64_t> rx, tx, read, write;
  } cases[] = {
      {"nothing reported", std::nullopt, std::nullopt, {}, {}, {}, {}},
      {"empty map and list", std::map<std::string, NetworkStats>{}, std::vector<BlockEntry>{}, {}, {}, {}, {}},
      {"sums that overflow", std::map<std::string, NetworkStats>{{"a", {kMax, 1}}, {"b", {1, 1}}},
       std::vector<BlockEntry>{{"read", kMax}, {"read", 1}, {"write", kMax}}, {}, 2u, {}, kMax},
      {"a read without value", std::nullopt, std::vector<BlockEntry>{{"read", 1}, {"read", std::nullopt}}, {}, {}, {},
       {}},
      {"only other operations", std::nullopt, std::vector<BlockEntry>{{"sync", 1}, {"Total", 1}}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Stats t = busy_stats();
    t.networks = c.networks;
    if (c.blocks) t.blkio_stats = BlockStats{c.blocks};
    const ResourceSample got = computed(std::move(t));
    EXPECT_EQ(got.rx_bytes, c.rx) << c.name;
    EXPECT_EQ(got.tx_bytes, c.tx) << c.name;
    EXPECT_EQ(got.read_bytes, c.read) << c.name;
    EXPECT_EQ(got.write_bytes, c.write) << c.name;
    // The kind labels must be missing together with their figures; busy_stats() reports neither
    // memory nor tasks.
    EXPECT_FALSE(got.memory_bytes || got.memory_kind || got.task_count || got.task_kind) << c.name;
  }
}

// ---- JSON form and limits ------------------------------------------------------------

TEST(SampleJson, KeysInOrderOnlyWhenPresent) {
  // With no limit set the limits object is missing altogether, not written as an empty one. The
  // second check holds the Value form to the same content as the text form, so the two routes
  // cannot drift apart.
  ResourceSample bare;
  bare.sampled_at_unix_ms = 1714557601250;
  EXPECT_EQ(serialize_resource_sample(bare), R"({"sampledAtUnixMs":"1714557601250"})");
  EXPECT_EQ(resource_sample_json_result(bare).value(), Value::parse(serialize_resource_sample(bare)));

  ResourceSample tasks_only = bare;
  // A single limit is enough for the limits object to appear, and it holds just that key.
  tasks_only.limits.task_limit = 100;
  EXPECT_EQ(serialize_resource_sample(tasks_only), R"({"sampledAtUnixMs":"1714557601250","limits":{"taskLimit":100}})");

  ResourceSample full;
  // The largest 64-bit value shows why times and byte counts are written as strings: many JSON
  // readers keep numbers as doubles, which are exact only up to 2^53. The CPU and task limits are
  // written as plain numbers.
  full.sampled_at_unix_ms = 18446744073709551615u;
  full.cpu_percent = 12.5;
  full.memory_bytes = 1;
  full.memory_kind = "cgroup_usage";
  full.task_count = 2;
  full.task_kind = "cgroup_tasks";
  full.rx_bytes = 3;
  full.tx_bytes = 4;
  full.read_bytes = 5;
  full.write_bytes = 6;
  full.limits = ResourceLimits{1500, 268435456, 64};
  const std::string text = serialize_resource_sample(full);
  EXPECT_EQ(text,
            R"({"sampledAtUnixMs":"18446744073709551615","cpuPercent":12.5,"memoryBytes":"1","memoryKind":"cgroup_usage",)"
            R"("taskCount":"2","taskKind":"cgroup_tasks","rxBytes":"3","txBytes":"4","readBytes":"5","writeBytes":"6",)"
            R"("limits":{"cpuMillicores":1500,"memoryBytes":"268435456","taskLimit":64}})");
  EXPECT_EQ(resource_sample_json_result(full).value(), Value::parse(text));

  // JSON has no infinity. The key is kept with null, which differs from an unset percent, where
  // the key is missing.
  ResourceSample not_finite = bare;
  not_finite.cpu_percent = std::numeric_limits<double>::infinity();
  EXPECT_EQ(serialize_resource_sample(not_finite), R"({"sampledAtUnixMs":"1714557601250","cpuPercent":null})");
  EXPECT_TRUE(resource_sample_json_result(not_finite).value()["cpuPercent"].is_null());
}

// ---- Ids and binding -------------------------------------------------------------------

TEST(ResourceIds, OnlyNonNilUuids) {
  const std::string id = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  // A good id is paired with a bad one in both positions, so each of the two is shown to be
  // checked. The nil UUID is well formed but refused, and a trailing space is not trimmed.
  const ResourceQuery refused[] = {{"x", id}, {id, "x"}, {"", id}, {nil, id}, {id, nil}, {id + " ", id}};
  for (const auto& q : refused) {
    EXPECT_EQ(parse_resource_ids(q).error(), ActionError::invalid(std::string(kBadResourceIds)))
        << q.instance_id << " / " << q.run_id;
  }
  // An id without hyphens and in capitals is accepted and brought to the lowercase, hyphenated
  // form.
  auto ok = parse_resource_ids({id, "0B8F6C3E7D4A4C1E9F2B5A6D7E8F9A0B"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->instance_id.str(), id);
  EXPECT_EQ(ok->run_id.str(), "0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b");
}

TEST(BindSampling, LedgerChecksInOrder) {
  const std::string socket = "/run/engine/docker.sock";
  const std::string container(64, 'c');
  const std::string started = "2024-05-01T10:00:00.000000000Z";
  // Every row starts from a ledger that would bind and changes one thing. Missing means that the
  // instance or run is not there to sample; unavailable means that the ledger cannot vouch for the
  // container or Engine now. Only an unfinished operation of the same instance blocks sampling.
  // Socket paths are compared after tidying, so doubled slashes, a dot segment and a trailing
  // slash make no difference.
  struct {
    const char* name;
    void (*change)(testing::LedgerFixture&);
    std::optional<ActionError> error;  // none: bound
  } cases[] = {
      {"bound", [](testing::LedgerFixture&) {}, std::nullopt},
      {"socket written differently", [](testing::LedgerFixture& f) { f.data.engine->socket_path = "/run//engine/./docker.sock/"; },
       std::nullopt},
      {"retiring", [](testing::LedgerFixture& f) { f.data.retiring = true; },
       ActionError::unavailable(std::string(kSamplingPendingOperation))},
      {"unfinished operation",
       [](testing::LedgerFixture& f) { f.data.operations["task-1"] = Operation{f.instance, "d", PhaseCreating{}, {}}; },
       ActionError::unavailable(std::string(kSamplingPendingOperation))},
      {"finished operation",
       [](testing::LedgerFixture& f) {
         // No phase and a recorded outcome make an operation finished, so it stays in the ledger
         // without blocking.
         f.data.operations["task-1"] = Operation{f.instance, "d", std::nullopt, Outcome{Value::object()}};
       },
       std::nullopt},
      {"other instance's operation",
       [](testing::LedgerFixture& f) { f.data.operations["task-1"] = Operation{core::Uuid::v4(), "d", PhaseCreating{}, {}}; },
       std::nullopt},
      {"no instance", [](testing::LedgerFixture& f) { f.data.instances.clear(); },
       ActionError::missing(std::string(kSamplingNoInstance))},
      {"no run", [](testing::LedgerFixture& f) { f.entry().instance.run.reset(); },
       ActionError::missing(std::string(kSamplingNotCurrentRun))},
      {"earlier run", [](testing::LedgerFixture& f) { f.entry().instance.run->run_id = core::Uuid::v4(); },
       ActionError::missing(std::string(kSamplingNotCurrentRun))},
      {"run exited", [](testing::LedgerFixture& f) { f.entry().instance.run->state = InstanceState::Exited; },
       ActionError::missing(std::string(kSamplingNotCurrentRun))},
      {"no binding", [](testing::LedgerFixture& f) { f.entry().binding.reset(); },
       ActionError::unavailable(std::string(kSamplingUnverified))},
      {"binding without container", [](testing::LedgerFixture& f) { f.entry().binding->container_id.reset(); },
       ActionError::unavailable(std::string(kSamplingUnverified))},
      {"unverified", [](testing::LedgerFixture& f) { f.entry().binding->resource_unverified = true; },
       ActionError::unavailable(std::string(kSamplingUnverified))},
      {"other container", [](testing::LedgerFixture& f) { f.entry().binding->container_id = std::string(64, 'e'); },
       ActionError::unavailable(std::string(kSamplingUnverified))},
      {"no Engine binding", [](testing::LedgerFixture& f) { f.data.engine.reset(); },
       ActionError::unavailable(std::string(kSamplingNoEngineBinding))},
      {"other socket", [](testing::LedgerFixture& f) { f.data.engine->socket_path = "/run/other.sock"; },
       ActionError::unavailable(std::string(kSamplingNoEngineBinding))},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps one row's damage out of the next.
    testing::LedgerFixture f;
    f.open(socket);
    f.bind(socket, "ENGINE-ID", container, started);
    c.change(f);
    // The call below is handed only the context, so the change made to f.data has to be saved
    // first or the row would test the unchanged ledger.
    f.save();
    auto bound = ombrel::testing::run_async(bind_resource_sampling(*f.context, {f.instance, f.run}));
    if (c.error) {
      EXPECT_EQ(bound.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(bound) << c.name << ": " << bound.error().message;
      // A successful binding hands back the ledger's own engine and binding records along with the
      // start time, which sampling needs later to tell whether the target has changed.
      EXPECT_EQ(bound->engine, *f.data.engine) << c.name;
      EXPECT_EQ(bound->binding, *f.entry().binding) << c.name;
      EXPECT_EQ(bound->started_at, started) << c.name;
    }
  }
}

TEST(MapTargetError, NotFoundOnlyFor404) {
  // Only a 404 proves that the container is gone. A 500 or a reply about another container says
  // nothing about that, so both become unavailable, and the original error text is kept after the
  // prefix.
  EXPECT_EQ(map_resource_target_error(engine::DockerError::http(404, "No such container: x")),
            ActionError::missing("Docker 资源目标已不存在：Docker 返回 HTTP 404：No such container: x"));
  EXPECT_EQ(map_resource_target_error(engine::DockerError::http(500, "boom")),
            ActionError::unavailable("Docker 资源采样失败：Docker 返回 HTTP 500：boom"));
  EXPECT_EQ(map_resource_target_error(engine::DockerError::protocol(std::string(kStatsIdMismatch))),
            ActionError::unavailable("Docker 资源采样失败：Docker 协议或响应数据不符：Engine stats 未报告与请求一致的完整容器 ID"));
}

}  // namespace
}  // namespace vantreel::resources
