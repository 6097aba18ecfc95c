// Sampling against the real Engine: a limited running instance, the same
// instance once stopped and once removed, an Engine that accepts and never
// answers, and the id refusals of instance.resources.get.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/time.hpp"
#include "engine_container.hpp"
#include "ledger_fixture.hpp"
#include "vantreel/reconcile/instance_views.hpp"
#include "vantreel/resources/sampling.hpp"
#include "vantreel/state/context_tasks.hpp"
#include "vantreel_testing/silent_engine.hpp"

namespace vantreel::resources {

using reconcile::running_limits_from_host_config;

namespace {

using namespace std::chrono_literals;

class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override { testing::remove_test_containers(); }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

ResourceQuery query_of(const testing::LedgerFixture& f) { return {f.instance.str(), f.run.str()}; }

ActionResult<Value> get(const testing::LedgerFixture& f) {
  return testing::run_awaitable(get_instance_resources(f.context, query_of(f)));
}

// A ledger and context for an owned, limited container that runs.
class RunningInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::start_owned_container(f.node, f.instance, f.nonce, f.digest);
    ASSERT_TRUE(started);
    container = *started;
    f.open(testing::engine_socket());
    f.bind(testing::engine_socket(), container.engine_id, container.id, container.started_at);
    f.save();
  }
  void TearDown() override { testing::docker("rm -f", container.id); }

  testing::LedgerFixture f;
  testing::StartedContainer container;
};

TEST_F(RunningInstance, SampleCarriesTheFiguresAndTheHostConfigLimits) {
  auto result = get(f);
  ASSERT_TRUE(result) << result.error().message;
  const Value& sample = *result;
  const std::uint64_t now = static_cast<std::uint64_t>(core::now_millis());
  const std::uint64_t at = std::stoull(sample["sampledAtUnixMs"].get<std::string>());
  EXPECT_LE(at, now);
  EXPECT_GT(at + 10'000, now);
  EXPECT_EQ(sample["memoryKind"], "cgroup_usage");
  EXPECT_GT(std::stoull(sample["memoryBytes"].get<std::string>()), 0u);
  EXPECT_EQ(sample["taskKind"], "cgroup_tasks");
  EXPECT_GE(std::stoull(sample["taskCount"].get<std::string>()), 1u);
  // The limits are those the container runs under, read back from HostConfig.
  EXPECT_EQ(container.limits, (engine::HostLimits{testing::kNanoCpus, testing::kMemory, testing::kPidsLimit}));
  EXPECT_EQ(sample["limits"], Value::parse(R"({"cpuMillicores":1500,"memoryBytes":"268435456","taskLimit":64})"));
  EXPECT_EQ(sample["limits"], resource_limits_to_json_value(running_limits_from_host_config(container.limits)));
  // The Engine's one-shot statistics carry the previous snapshot too.
  ASSERT_TRUE(sample.contains("cpuPercent")) << sample.dump();
  EXPECT_GE(sample["cpuPercent"].get<double>(), 0.0);

  // A client with a frozen identity takes the re-check path, and every
  // permit is given back after each sample.
  auto client = engine::new_engine_client(testing::engine_socket()).value();
  const ResourceIds ids{f.instance, f.run};
  auto target = testing::run_awaitable(bind_resource_sampling(*f.context, ids)).value();
  for (int i = 0; i < 2; ++i) {
    auto again = testing::run_awaitable(sample_within_deadline(*f.context, target, ids, client));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->limits, (ResourceLimits{1500, 268435456u, 64}));
    EXPECT_TRUE(client.identity());
  }
  EXPECT_EQ(sampling_permits(*f.context).available(), kSamplingPermits);

  // A target the ledger no longer holds is refused before the Engine.
  ResourceTarget stale = target;
  stale.started_at = "2000-01-01T00:00:00.000000000Z";
  auto refused = testing::run_awaitable(sample_within_deadline(*f.context, stale, ids, client));
  EXPECT_EQ(refused.error(), ActionError::missing(std::string(kSamplingBindingChanged)));
}

TEST_F(RunningInstance, StoppedOrRemovedContainerIsNotFound) {
  ASSERT_EQ(testing::docker("kill", container.id), 0);
  auto stopped = get(f);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), ActionError::missing(std::string(kSamplingRunEnded)));

  ASSERT_EQ(testing::docker("rm -f", container.id), 0);
  auto removed = get(f);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ActionErrorKind::Missing);
  EXPECT_TRUE(removed.error().message.starts_with("Docker 资源目标已不存在：Docker 返回 HTTP 404：")) << removed.error().message;
}

TEST_F(RunningInstance, ContainerOfAnotherOwnerIsRefused) {
  // The ledger's binding names another create nonce than the container's label.
  f.entry().binding->nonce = core::Uuid::v4();
  f.save();
  auto refused = get(f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ActionError::unknown("目标容器的所有权或 TTY 配置与原记录不匹配"));
}

using vantreel::testing::SilentEngine;

TEST(SilentEngineTest, SampleGivesUpAfterFiveSeconds) {
  SilentEngine silent;
  testing::LedgerFixture f;
  f.open(silent.path());
  f.bind(silent.path(), "ENGINE-ID", std::string(64, 'c'), "2024-05-01T10:00:00.000000000Z");
  f.save();
  const auto begin = std::chrono::steady_clock::now();
  auto result = get(f);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ActionError::unavailable(std::string(kSamplingTimeout)));
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(sampling_permits(*f.context).available(), kSamplingPermits);
}

TEST(ResourcesAction, IdsAreRefusedBeforeTheLedgerIsRead) {
  testing::LedgerFixture f;
  f.open(testing::engine_socket());
  // A ledger that cannot be read would fail any later step.
  testing::write_private(f.context->paths.data_dir / "state.json", "not json");
  const std::string id = core::Uuid::v4().str();
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const ResourceQuery cases[] = {{"x", id}, {id, ""}, {nil, id}, {id, nil}, {id, "{" + id}};
  for (const auto& q : cases) {
    auto r = testing::run_awaitable(get_instance_resources(f.context, q));
    ASSERT_FALSE(r) << q.instance_id << " / " << q.run_id;
    EXPECT_EQ(r.error(), ActionError::invalid("Docker 资源请求的实例或运行标识不是有效 UUID"));
  }
  auto unreadable = testing::run_awaitable(get_instance_resources(f.context, {id, id}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ActionErrorKind::Internal) << unreadable.error().message;
}

}  // namespace
}  // namespace vantreel::resources
