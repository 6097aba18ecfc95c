// Against the real Docker Engine at /var/run/docker.sock (or
// ZELK_TEST_ENGINE_SOCKET): the probe, a TTY container created through the API
// from the local test image, and every container call on it. Every container
// made here carries the label io.zelk.test=engine-client and a label of this
// test process (ctest runs each test in a process of its own, side by side),
// by which it is removed at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/events.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/image_reference.hpp"
#include "vantreel_testing/env.hpp"
#include "vantreel_testing/fake_engine.hpp"

namespace vantreel::engine {
namespace {

using testing::run_async;
using namespace std::chrono_literals;

constexpr const char* kImage = "zelk-test/busybox:latest";
constexpr const char* kTestLabel = "io.zelk.test";
constexpr const char* kTestLabelValue = "engine-client";
constexpr const char* kRunLabel = "io.zelk.test.run";

// The static local is set once, on first use, so the containers made and the removal at the end
// see the same value. A new value on each call would leave the containers behind.
const std::string& run_label_value() {
  static const std::string value = core::Uuid::v4().str();
  return value;
}

using vantreel::testing::machine::engine_socket;

// Gives back the raw status from std::system, which is not a plain exit code; callers compare it
// with 0 only.
int shell(const std::string& command) { return std::system(command.c_str()); }

// Makes the test image from the host's static busybox when it is missing,
// and removes the containers of this process at the end.
class EngineEnvironment : public ::testing::Environment {
 public:
  // An image that is already present is used as it is, so the build runs only when the inspect
  // command fails.
  void SetUp() override {
    if (shell(std::string("docker image inspect ") + kImage + " >/dev/null 2>&1") != 0) {
      // The script is later wrapped in single quotes for sh -c, so it must not contain one itself.
      // Busybox picks its applet from the name it is called by, which is why a link named sh is
      // enough for a shell. The import takes a bare file tree, so the image brings no default
      // command and a container must name its own.
      const std::string script =
          "set -e; d=$(mktemp -d); mkdir -p $d/bin; cp /bin/busybox $d/bin/busybox; "
          "ln -s busybox $d/bin/sh; tar -C $d -c . | docker import - " + std::string(kImage) +
          " >/dev/null; rm -rf $d";
      ASSERT_EQ(shell("sh -c '" + script + "'"), 0) << "cannot create " << kImage;
    }
  }
  void TearDown() override { remove_ours(); }
  // The -a flag also lists containers that were created but never started or have stopped, and rm
  // -f takes running ones too, so a test that ended early is cleaned up as well. With xargs -r an
  // empty list runs no docker rm.
  static void remove_ours() {
    shell(std::string("docker ps -aq --filter label=") + kRunLabel + "=" + run_label_value() +
          " | xargs -r docker rm -f >/dev/null 2>&1");
  }
};

// GoogleTest owns the environment and deletes it, so nothing here may. Registering it in an
// initializer puts it in place before the tests are run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

EngineClient probed_client() {
  auto client = new_engine_client(engine_socket()).value();
  // The closure is a temporary holding the references the coroutine uses, and it lives only to the
  // end of this full expression; the coroutine has to finish inside run_async. An empty optional
  // means the probe succeeded.
  auto probed = run_async([&]() -> boost::asio::awaitable<std::optional<DockerError>> {
    auto r = co_await probe_engine_identity(client);
    if (r) co_return std::nullopt;
    co_return r.error();
  }());
  EXPECT_FALSE(probed) << *probed;
  return client;
}

// Nanoseconds since the epoch in one number: 2 s and 5 ns give 2000000005. The event query takes
// its bounds in this unit.
std::uint64_t now_nanos() {
  const auto t = core::now_utc();
  return static_cast<std::uint64_t>(t.seconds) * 1'000'000'000u + t.nanos;
}

// Reads from the stream until `needle` has been seen, for at most 10 s.
boost::asio::awaitable<std::string> read_until(RawStream& stream, std::string_view needle) {
  using namespace boost::asio::experimental::awaitable_operators;
  // One timer is armed before the loop, so the 10 s cover all reads together and steady output
  // without the needle cannot extend them.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(10s);
  std::string seen;
  char buf[256];
  // The search covers all the text collected so far, because the needle may be split between
  // reads, such as "rea" and then "dy".
  while (seen.find(needle) == std::string::npos) {
    // Whichever operation ends first cancels the other. Index 0 is the read and index 1 the timer,
    // in the order of the operands; as_tuple hands over the timer's error as a value instead of
    // throwing it.
    auto r = co_await (stream.read_some(buf) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (r.index() == 1) break;
    auto n = std::get<0>(r);
    if (!n || *n == 0) break;
    seen.append(buf, *n);
  }
  // A timeout, a read error and an end of stream all return the text seen so far, so callers must
  // search it for the needle again.
  co_return seen;
}

template <class T>
std::string error_text(const EngineResult<T>& r) {
  return r ? std::string("ok") : debug_string(r.error());
}

TEST(EngineTest, ProbeFreezesTheIdentityAndThePlatformReadsBack) {
  auto client = probed_client();
  auto identity = client.identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->api_version, (ApiVersion{1, 44}));
  // ASSERT macros leave with a plain return, which a coroutine may not contain. The coroutines
  // here use EXPECT and then guard what follows with an if or a co_return.
  run_async([&]() -> boost::asio::awaitable<void> {
    auto again = co_await probe_engine_identity(client);
    EXPECT_TRUE(again) << error_text(again);
    if (again) {
      EXPECT_EQ(again->api_version, "1.44");
      // Probing a second time must agree with the identity already frozen in the client.
      EXPECT_EQ(again->engine_id, identity->engine_id);
      EXPECT_FALSE(again->server_version.empty());
    }
    auto same = co_await check_engine_identity(client);
    EXPECT_TRUE(same) << error_text(same);
    auto status = co_await check_engine_platform(client);
    EXPECT_TRUE(status) << error_text(status);
    if (status) {
      EXPECT_EQ((*status)["engineId"], identity->engine_id);
      EXPECT_EQ((*status)["ready"], true);
      EXPECT_EQ((*status)["status"], "ready");
      EXPECT_EQ((*status)["linuxAmd64"], true);
      EXPECT_TRUE((*status)["registryMirrors"].is_array());
    }
    auto image = co_await inspect_image_checked(client, kImage);
    // Two levels are tested: the outer result says whether the call worked, the inner optional
    // whether the image exists.
    EXPECT_TRUE(image && *image) << error_text(image);
    if (image && *image) {
      EXPECT_EQ((**image)["reference"], kImage);
      EXPECT_EQ((**image)["platform"], "linux/amd64");
      EXPECT_TRUE(is_sha256_digest((**image)["id"].get<std::string>()));
    }
    auto missing = co_await inspect_image_checked(client, "zelk-test/no-such-image:1");
    // An unknown image is a successful answer with no value, not an error.
    EXPECT_TRUE(missing && !*missing) << error_text(missing);
  }());
}

TEST(EngineTest, UnprobedClientsAndBadIdsSendNothing) {
  auto fresh = new_engine_client(engine_socket()).value();
  // A well-formed id, so the missing probe is the one reason left for these calls to fail.
  const std::string id(64, 'a');
  run_async([&]() -> boost::asio::awaitable<void> {
    const auto not_probed = DockerError::connect("未完成本机 Engine 身份探测");
    // The ids tried below break this rule by being one character short, one too long, in upper
    // case, or a name instead of an id.
    const auto bad_id = DockerError::invalid("此操作只接受 64 位小写十六进制容器 ID");
    EXPECT_EQ((co_await start_container(fresh, id)).error(), not_probed);
    EXPECT_EQ((co_await inspect_container(fresh, id)).error(), not_probed);
    EXPECT_EQ((co_await check_engine_identity(fresh)).error(), not_probed);
    EXPECT_EQ((co_await check_engine_platform(fresh)).error(), not_probed);
    EXPECT_EQ((co_await list_containers_by_label(fresh, "a", "b")).error(), not_probed);
    EXPECT_EQ((co_await query_container_events(fresh, id, 1, 2)).error(), not_probed);
    // A bad id or filter is reported before the missing probe.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string("web")}) {
      EXPECT_EQ((co_await start_container(fresh, bad)).error(), bad_id);
      EXPECT_EQ((co_await kill_container(fresh, bad)).error(), bad_id);
      EXPECT_EQ((co_await stop_container(fresh, bad, 0)).error(), bad_id);
      EXPECT_EQ((co_await delete_container(fresh, bad)).error(), bad_id);
      EXPECT_EQ((co_await inspect_container(fresh, bad)).error(), bad_id);
      EXPECT_EQ((co_await query_container_events(fresh, bad, 1, 2)).error(), bad_id);
      auto attached = co_await attach_container(fresh, bad, false);
      EXPECT_EQ(attached.error(), bad_id);
    }
    // A label filter is written key=value, so key "a=b" with value "c" would read as key "a" with
    // value "b=c".
    EXPECT_EQ((co_await list_containers_by_label(fresh, "a=b", "c")).error(), DockerError::invalid("容器标签筛选参数无效"));
  }());
}

TEST(EngineTest, TtyContainerThroughItsWholeLife) {
  auto client = probed_client();
  run_async([&]() -> boost::asio::awaitable<void> {
    const core::Uuid node = core::Uuid::v4();
    const core::Uuid instance = core::Uuid::v4();
    const core::Uuid nonce = core::Uuid::v4();
    const std::string digest(64, 'c');
    CreateBody body;
    body.image = kImage;
    // The loop keeps the container running while its input stays open. The "got:" prefix tells the
    // script's answer from the terminal's own echo of the typed line, which is just "hello".
    body.cmd = {"sh", "-c", "echo ready; while read line; do echo got:$line; done"};
    body.tty = true;
    body.open_stdin = true;
    body.stdin_once = false;
    body.labels = build_owner_labels(node, instance, nonce, digest);
    body.labels[kTestLabel] = kTestLabelValue;
    body.labels[kRunLabel] = run_label_value();
    // Other suites on the same Engine clean up containers of this provider;
    // ours carry a provider value of their own.
    body.labels["io.zelk.provider"] = "vantreel-engine-test";
    // This machine's Engine may run without a bridge network.
    body.host_config.host_network = true;
    // 64 << 20 is 67108864 bytes, or 64 MiB, and the mode 0700 is octal.
    body.host_config.mounts.push_back(TmpfsMount{"/scratch", {64 << 20, 0700}});
    auto encoded = write_create_body(body);
    EXPECT_TRUE(encoded);
    EngineRequest create;
    create.method = Method::Post;
    create.target = versioned_path(client, "/containers/create").value();
    create.body = *encoded;
    create.expected_status = 201;
    auto created_reply = co_await send_engine_request(client, create);
    EXPECT_TRUE(created_reply) << error_text(created_reply);
    if (!created_reply) co_return;
    auto created = read_created(created_reply->body);
    EXPECT_TRUE(created && is_container_id(created->id)) << error_text(created);
    const std::string id = created->id;

    auto inspected = co_await inspect_container(client, id);
    EXPECT_TRUE(inspected) << error_text(inspected);
    if (!inspected) co_return;
    EXPECT_TRUE(inspected->tty);
    EXPECT_TRUE(inspected->open_stdin);
    EXPECT_FALSE(inspected->stdin_once);
    EXPECT_FALSE(inspected->auto_remove);
    EXPECT_FALSE(inspected->restricted);
    EXPECT_EQ(inspected->state.status, "created");
    EXPECT_TRUE(inspected->mounts.has_value());
    // Ownership is refused because of the provider label set above. The copy that follows changes
    // just that label and is accepted, and then a different digest alone is enough to have it
    // refused again.
    EXPECT_FALSE(check_container_ownership(node, instance, nonce, digest, *inspected));
    InspectedContainer as_own = *inspected;
    as_own.labels["io.zelk.provider"] = "vantreel";
    EXPECT_TRUE(check_container_ownership(node, instance, nonce, digest, as_own));
    EXPECT_FALSE(check_container_ownership(node, instance, nonce, std::string(64, 'd'), as_own));

    auto listed = co_await list_containers_by_label(client, "io.zelk.create", nonce.str());
    EXPECT_TRUE(listed) << error_text(listed);
    if (listed) {
      EXPECT_EQ(*listed, std::vector<std::string>{id});
    }
    // A fresh UUID matches no container, and that gives an empty list rather than an error.
    auto none = co_await list_containers_by_label(client, "io.zelk.create", core::Uuid::v4().str());
    EXPECT_TRUE(none && none->empty()) << error_text(none);

    // Attach before the start, as the lifecycle does, then start.
    const std::uint64_t since = now_nanos();
    auto stream = co_await attach_container(client, id, true);
    EXPECT_TRUE(stream) << error_text(stream);
    if (!stream) co_return;
    auto started = co_await start_container(client, id);
    EXPECT_TRUE(started) << error_text(started);
    if (!started) co_return;
    EXPECT_NE((co_await read_until(*stream, "ready")).find("ready"), std::string::npos);
    EXPECT_TRUE(co_await stream->write_all("hello\n"));
    EXPECT_NE((co_await read_until(*stream, "got:hello")).find("got:hello"), std::string::npos);

    // A resize is answered with 200, so that status is passed as the expected one.
    auto resized = co_await run_container_operation(client, id, Method::Post, "/resize?h=40&w=120", 200,
                                                    client.request_timeout());
    EXPECT_TRUE(resized) << error_text(resized);

    // Taken after the start and the resize, so the window from `since` holds the attach as well.
    // An end that has already passed lets the event query finish instead of waiting for new
    // events.
    const std::uint64_t until = now_nanos();
    auto events = co_await query_container_events(client, id, since, until);
    EXPECT_TRUE(events) << error_text(events);
    if (events) {
      std::vector<ContainerEventKind> kinds;
      for (const auto& e : *events) kinds.push_back(e.kind);
      // The order is checked too: the attach comes before the start. The resize made inside the
      // same window adds no entry.
      EXPECT_EQ(kinds, (std::vector<ContainerEventKind>{ContainerEventKind::Attach, ContainerEventKind::Start}));
    }
    auto running = co_await inspect_container(client, id);
    EXPECT_TRUE(running && running->state.running) << error_text(running);

    // A running container is not deleted without force.
    auto refused = co_await delete_container(client, id);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), DockerErrorKind::Http);
      EXPECT_EQ(refused.error().status(), 409);
    }

    auto stopped = co_await stop_container(client, id, 1);
    EXPECT_TRUE(stopped) << error_text(stopped);
    auto after_stop = co_await inspect_container(client, id);
    EXPECT_TRUE(after_stop && !after_stop->state.running) << error_text(after_stop);

    // Started again because a kill needs a running container; the second kill below is answered
    // with 409 for want of one.
    EXPECT_TRUE(co_await start_container(client, id));
    auto killed = co_await kill_container(client, id);
    EXPECT_TRUE(killed) << error_text(killed);
    auto killed_again = co_await kill_container(client, id);
    EXPECT_FALSE(killed_again);
    if (!killed_again) {
      EXPECT_EQ(killed_again.error().status(), 409) << killed_again.error();
    }
    // 137 is 128 + 9, the exit code for a process ended by SIGKILL.
    auto after_kill = co_await inspect_container(client, id);
    EXPECT_TRUE(after_kill && !after_kill->state.running && after_kill->state.exit_code == 137)
        << error_text(after_kill);

    // The same call that was refused with 409 while the container ran succeeds now that it has
    // stopped.
    auto deleted = co_await delete_container(client, id);
    EXPECT_TRUE(deleted) << error_text(deleted);
    auto gone = co_await inspect_container(client, id);
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_EQ(gone.error().kind(), DockerErrorKind::Http);
      EXPECT_EQ(gone.error().status(), 404);
      EXPECT_NE(gone.error().message().find("No such container"), std::string::npos);
    }
    // Deleting twice is not treated as success: the caller sees the Engine's 404 and has to decide
    // whether a container already gone is good enough.
    auto deleted_again = co_await delete_container(client, id);
    EXPECT_FALSE(deleted_again);
    if (!deleted_again) {
      EXPECT_EQ(deleted_again.error().status(), 404);
    }
  }());
}

}  // namespace
}  // namespace vantreel::engine
