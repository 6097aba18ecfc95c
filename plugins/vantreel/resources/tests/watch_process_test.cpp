// resourceWatch through the real vantreel program, driven as the host
// drives it, against the real Engine: events carry samples about 2 seconds
// apart, a slow host gets the newest sample, any input ends the stream, a
// container that exits ends it with notFound, and a bad opening payload is
// refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/time.hpp"
#include "engine_container.hpp"
#include "ledger_fixture.hpp"
#include "ombrel_testing/host.hpp"
#include "vantreel_testing/provider.hpp"

namespace vantreel::resources {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::PluginProcess;

// Runs once after the last test and removes containers left by a test that broke off before its
// own TearDown could.
class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override { testing::remove_test_containers(); }
};
// Registered during static initialisation, before the tests start. gtest takes ownership of the
// environment, so it must not be deleted here.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// Stream payloads travel as arrays of byte numbers, so "{}" becomes [123,125]. Without the
// unsigned cast, bytes above 127 could come out negative where char is signed.
Value bytes_json(std::string_view text) {
  Value array = Value::array();
  for (char c : text) array.push_back(static_cast<unsigned char>(c));
  return array;
}

std::string bytes_text(const Value& array) {
  std::string out;
  for (const auto& b : array) out += static_cast<char>(b.get<int>());
  return out;
}

// Runs the program as a child process on a ledger that the fixture prepares, and speaks to it in
// JSON frames. A test opens a stream under its own id, polls once for each event it wants, and
// reads the next frame, which must belong to that stream. A closing frame is read without a poll.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::start_owned_container(f.node, f.instance, f.nonce, f.digest);
    ASSERT_TRUE(started);
    container = *started;
    // The ledger is written into the provider's state directory, where the launched program will
    // look for it.
    f.open(testing::engine_socket(), provider.state());
    f.bind(testing::engine_socket(), container.engine_id, container.id, container.started_at);
    f.save();
    // The fixture lets go of its context before the launch, so that the program alone works on the
    // ledger from then on.
    f.context.reset();
    ASSERT_TRUE(provider.launch());
    p = &provider.process();
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed halfway, so the program may never have started.
    // It is stopped before its container is removed.
    if (provider.running()) {
      EXPECT_EQ(provider.shut_down(), 0) << provider.last_stderr();
    }
    testing::docker("rm -f", container.id);
  }

  std::string query() const {
    return R"({"instanceId":")" + f.instance.str() + R"(","runId":")" + f.run.str() + R"("})";
  }
  void open(std::uint64_t id, std::string_view payload) {
    p->send(Value{{"type", "streamOpen"}, {"streamId", id}, {"method", "resourceWatch"}, {"payload", bytes_json(payload)}});
  }
  void poll(std::uint64_t id) { p->send(Value{{"type", "streamPoll"}, {"streamId", id}}); }
  // The sample of the next frame, which must be an event of stream `id`.
  Value next_sample(std::uint64_t id) {
    const Value frame = p->read_json(15s);
    EXPECT_EQ(frame.value("type", ""), "streamEvent") << frame.dump();
    EXPECT_EQ(frame.value("streamId", 0u), id);
    if (!frame.contains("payload")) return Value();
    return Value::parse(bytes_text(frame["payload"]));
  }
  void expect_closed(std::uint64_t id, std::string_view code, std::string_view message) {
    const Value frame = p->read_json(15s);
    ASSERT_EQ(frame.value("type", ""), "streamClosed") << frame.dump();
    EXPECT_EQ(frame.value("streamId", 0u), id);
    ASSERT_TRUE(frame.contains("error")) << frame.dump();
    EXPECT_EQ(frame["error"].value("code", ""), code) << frame.dump();
    // An empty message means that only the code is checked.
    if (!message.empty()) {
      EXPECT_EQ(frame["error"].value("message", ""), message) << frame.dump();
    }
  }
  // Signed, so that a sample out of order gives a negative gap and not a huge one.
  static std::int64_t at(const Value& sample) { return std::stoll(sample["sampledAtUnixMs"].get<std::string>()); }

  // f has to stay declared before provider, whose initialiser reads f.node; members are built in
  // order of declaration.
  testing::LedgerFixture f;
  testing::Provider provider{VANTREEL_BINARY, {.name = "resources", .node = f.node}};
  testing::StartedContainer container;
  PluginProcess* p = nullptr;
};

TEST_F(Watch, SamplesAboutTwoSecondsApartNewestFirstUntilInput) {
  open(1, query());
  poll(1);
  const Value first = next_sample(1);
  EXPECT_EQ(first["limits"], Value::parse(R"({"cpuMillicores":1500,"memoryBytes":"268435456","taskLimit":64})"));
  EXPECT_EQ(first["taskKind"], "cgroup_tasks");
  poll(1);
  const Value second = next_sample(1);
  const std::int64_t gap = at(second) - at(first);
  EXPECT_GE(gap, 2000) << first.dump() << second.dump();
  // Leaves room for the 2 s pause and a sample that takes nearly its full 5 s, plus a little
  // slack.
  EXPECT_LT(gap, 7500);

  // A host that asks late gets the newest sample, not the next one in line:
  // one that is at most a pause and a sample old.
  std::this_thread::sleep_for(12s);
  poll(1);
  const std::int64_t asked = core::now_millis();
  const Value late = next_sample(1);
  EXPECT_GT(at(late), asked - 7000) << late.dump();
  // A queued sample would be only about 2 s newer than the second one and fail here; after 12 s of
  // silence the newest is far beyond 6 s.
  EXPECT_GE(at(late) - at(second), 6000);

  // Even a harmless input frame ends the stream, with an error and not a quiet close.
  p->send(Value{{"type", "streamInput"}, {"streamId", 1}, {"payload", bytes_json("{}")}});
  expect_closed(1, "invalidArgument", "资源订阅只接受首个查询帧");
}

TEST_F(Watch, ExitedContainerAndBadOpeningsEndTheStream) {
  // runId is missing. Only the start of the message is compared, as the reader's own text follows
  // it.
  open(1, R"({"instanceId":"x"})");
  const Value bad = p->read_json();
  ASSERT_EQ(bad.value("type", ""), "streamClosed") << bad.dump();
  EXPECT_EQ(bad["error"].value("code", ""), "invalidArgument");
  EXPECT_TRUE(bad["error"].value("message", "").starts_with("Docker 资源订阅参数无效：")) << bad.dump();

  open(2, R"({"instanceId":")" + f.instance.str() + R"(","runId":"00000000-0000-0000-0000-000000000000"})");
  expect_closed(2, "invalidArgument", "Docker 资源请求的实例或运行标识不是有效 UUID");

  // A valid id that is not the current run gives notFound, unlike the nil id above, which is
  // refused as an argument. The same process has to go on serving new streams after each refusal.
  open(3, R"({"instanceId":")" + f.instance.str() + R"(","runId":")" + core::Uuid::v4().str() + R"("})");
  expect_closed(3, "notFound", "Docker 资源目标不再是当前运行代次");

  open(4, query());
  // One sample is received before the kill, which proves that the stream was live. The end must
  // then arrive without another poll.
  poll(4);
  EXPECT_TRUE(next_sample(4).contains("sampledAtUnixMs"));
  ASSERT_EQ(testing::docker("kill", container.id), 0);
  expect_closed(4, "notFound", "");
}

}  // namespace
}  // namespace vantreel::resources
