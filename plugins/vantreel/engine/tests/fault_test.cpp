// The transport's error kinds against a scripted server: how far a request
// got decides its kind, and each kind carries its own text.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "transport/limiter.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/transport/request.hpp"
#include "vantreel_testing/fake_engine.hpp"

namespace vantreel::engine {
namespace {

using testing::FakeEngine;
using testing::run_async;
using namespace std::chrono_literals;

// The cases fill this by position, as reply, hang, read_first. `{"", true}` therefore reads the
// request, sends no bytes and holds the connection open, while `{"", false, false}` ends it with
// the request unread.
struct Behaviour {
  std::string reply;       // sent after the request was read
  bool hang = false;       // then keep the connection open until the client closes
  bool read_first = true;  // false: close without reading anything
};

// The script captures the behaviour by value, so it stays valid after the table entry or temporary
// it was built from. With hang unset the script returns right after the reply, and the "cut" cases
// count on the connection ending at that point.
FakeEngine::Script scripted(Behaviour b) {
  return [b](int fd, FakeEngine& self) {
    if (b.read_first) self.read_request(fd);
    FakeEngine::send_all(fd, b.reply);
    if (b.hang) FakeEngine::wait_for_close(fd);
  };
}

// The frozen version 1.44 agrees with the /v1.44 prefix in the targets used here. Pass probed as
// false to leave the identity empty, which the probe test needs because it checks that a failed
// probe sets none.
EngineClient client_for(const FakeEngine& fake, bool probed = true) {
  auto client = new_engine_client(fake.path()).value();
  if (probed) client.freeze_identity({{1, 44}, "FAKE"});
  return client;
}

// Runs one bodiless request to its end on a fixed target. The expected status decides what counts
// as success, so the same 200 reply can pass in one case and fail in another. The one-second
// default is what ends the cases whose server hangs.
EngineResult<EngineReply> send(EngineClient& client, Method method, std::uint16_t expected,
                               std::chrono::nanoseconds timeout = 1s) {
  EngineRequest request;
  request.timeout = timeout;
  request.method = method;
  request.target = "/v1.44/containers/json";
  request.expected_status = expected;
  return run_async(send_engine_request(client, std::move(request)));
}

// Builds a 200 reply with exactly n body bytes, framed either by a declared length or by chunks. A
// declared length can be judged before any body byte is read, whereas a chunked body shows its
// size only while it is being counted, so the limit has to hold on both paths.
std::string big_body_reply(std::size_t n, bool chunked) {
  std::string body(n, 'x');
  if (!chunked) return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + body;
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < n; at += 65536) {
    // The last chunk takes what is left over. For n = 8388609 there are 128 chunks of 65536 bytes,
    // each announced as "10000" in hexadecimal, then one chunk of a single byte.
    const std::size_t len = std::min<std::size_t>(65536, n - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", len);
    out += size;
    out.append(len, 'x');
    out += "\r\n";
  }
  // The zero-length chunk marks the end of the body. Without it a body within the limit would look
  // cut off instead of complete.
  return out + "0\r\n\r\n";
}

TEST(TransportFaultTest, EachFaultLandsInItsKind) {
  struct Case {
    const char* name;
    Method method;
    std::uint16_t expected;
    Behaviour behaviour;
    // An error text ending in the full-width colon stands for a prefix: the kind must match and
    // the actual message must begin with it. Any other text is compared whole.
    DockerError error;
  };
  // Announces 20000 bytes, above the 16384 allowed for an error body, and sends none of them. The
  // case keeps the connection open, so the refusal has to come from the header alone and not from
  // a short read or the deadline.
  const std::string declared_error_body =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 20000\r\n\r\n";
  // The method matters as well as the reply: an unexpected success is uncertain for a POST, which
  // may have changed something, but a protocol error for a GET. A complete error reply gives the
  // http kind with its status, and one whose body is cut, stalled or too large becomes uncertain.
  // Error text is tidied on the way: "oops" plus a newline comes out as "oops" plus a blank, and a
  // body of nothing but whitespace counts as having no details.
  const Case cases[] = {
      {"closed after accepting", Method::Post, 204, {"", false, false},
       // The peer's close meets the request as a reset or as the end of the stream.
       DockerError::uncertain("Engine HTTP 请求或响应中断：")},
      {"cut inside the headers", Method::Get, 200, {"HTTP/1.1 200 OK\r\nContent-", false},
       DockerError::uncertain("Engine HTTP 请求或响应中断：partial message")},
      {"malformed reply head", Method::Get, 200, {"HTTX/1.1 200 OK\r\n\r\n", false},
       DockerError::uncertain("Engine HTTP 请求或响应中断：bad version")},
      {"cut inside the body", Method::Get, 200, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
       DockerError::uncertain("Engine HTTP 响应体中断或超过 8388608 字节限制：partial message")},
      {"never answers a GET", Method::Get, 200, {"", true}, DockerError::uncertain("等待 Engine HTTP 回执超时")},
      {"never answers a POST", Method::Post, 204, {"", true}, DockerError::uncertain("等待 Engine HTTP 回执超时")},
      {"body stalls", Method::Get, 200, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
       DockerError::uncertain("等待 Engine HTTP 回执超时")},
      {"declared body over the limit", Method::Get, 200,
       {"HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n", true},
       DockerError::uncertain("Engine HTTP 声明的响应体超过 8388608 字节限制")},
      {"chunked body over the limit", Method::Get, 200, {big_body_reply(8388609, true), false},
       DockerError::uncertain("Engine HTTP 响应体中断或超过 8388608 字节限制：length limit exceeded")},
      {"POST answered with another success", Method::Post, 204, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       DockerError::uncertain("Engine 返回非预期的 HTTP 200 OK")},
      {"GET answered with another success", Method::Get, 200, {"HTTP/1.1 204 No Content\r\n\r\n"},
       DockerError::protocol("Engine 返回非预期的 HTTP 204 No Content")},
      {"error with a JSON message", Method::Get, 200,
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 35\r\n\r\n{\"message\":\"No such container: x\"}\n"},
       DockerError::http(404, "No such container: x")},
      {"error without a body", Method::Post, 204, {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
       DockerError::http(500, "无错误详情")},
      {"error body of blanks", Method::Post, 204,
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\n \r\n "}, DockerError::http(500, "无错误详情")},
      {"error body not JSON", Method::Get, 200,
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops\n"}, DockerError::http(500, "oops ")},
      {"error message null", Method::Get, 200,
       {"HTTP/1.1 409 Conflict\r\nContent-Length: 16\r\n\r\n{\"message\":null}"},
       DockerError::http(409, "{\"message\":null}")},
      {"error status without a phrase", Method::Get, 200, {"HTTP/1.1 599 Odd\r\nContent-Length: 1\r\n\r\nx"},
       DockerError::http(599, "x")},
      {"error body announced too large", Method::Get, 200, {declared_error_body, true},
       DockerError::uncertain("已收到 Engine HTTP 500 Internal Server Error，但错误回执不完整：Docker "
                              "请求已尝试派发，结果未知：Engine HTTP 声明的响应体超过 16384 字节限制")},
      {"error body cut", Method::Get, 200,
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\nab", false},
       DockerError::uncertain("已收到 Engine HTTP 500 Internal Server Error，但错误回执不完整：Docker "
                              "请求已尝试派发，结果未知：Engine HTTP 响应体中断或超过 16384 字节限制：partial message")},
      {"error body stalls", Method::Get, 200,
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\nab", true},
       DockerError::uncertain("已收到 Engine HTTP 500 Internal Server Error，但等待错误回执正文超时")},
      {"unknown error status", Method::Get, 200, {"HTTP/1.1 299 Whatever\r\nContent-Length: 0\r\n\r\n"},
       DockerError::protocol("Engine 返回非预期的 HTTP 299 <unknown status code>")},
      // Reason phrases are the registry's, whatever the reply's own phrase.
      {"informational status", Method::Get, 200, {"HTTP/1.1 103 Hints\r\n\r\n"},
       DockerError::protocol("Engine 返回非预期的 HTTP 103 Early Hints")},
      {"status the registry renamed", Method::Post, 204,
       {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\nab", true},
       DockerError::uncertain("已收到 Engine HTTP 413 Content Too Large，但等待错误回执正文超时")},
      {"status outside the registry", Method::Post, 204, {"HTTP/1.1 599 Odd\r\nContent-Length: 9\r\n\r\nab", true},
       DockerError::uncertain("已收到 Engine HTTP 599 <unknown status code>，但等待错误回执正文超时")},
      {"reply head over the read buffer", Method::Get, 200,
       {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", true},
       DockerError::uncertain("Engine HTTP 请求或响应中断：header limit exceeded")},
  };
  // Each case gets its own server and client, so neither a connection nor a permit carries over
  // from the case before.
  for (const auto& c : cases) {
    FakeEngine fake(scripted(c.behaviour));
    auto client = client_for(fake);
    auto r = send(client, c.method, c.expected);
    ASSERT_FALSE(r) << c.name;
    // Only the case closed before reading uses a prefix, because the system's wording after the
    // colon depends on how the close reaches the client.
    if (c.error.message().ends_with("：")) {
      EXPECT_EQ(r.error().kind(), c.error.kind()) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.error.message())) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Each failure path has to give its permit back. A permit lost here would leave the client
    // with one connection fewer for the rest of its life.
    EXPECT_EQ(client.limiter().available(), kConnectionPermits) << c.name;
  }
}

// A request body that is only partly taken by the Engine may have reached
// it: neither a peer that stops reading nor one that hangs up midway makes
// the request "not sent".
TEST(TransportFaultTest, PartlyWrittenRequestsAreUncertain) {
  // Both ways of stopping share the same start: the server takes 100 bytes of the request and then
  // either waits or hangs up.
  for (bool hang_up : {false, true}) {
    // MSG_WAITALL holds the script until all 100 bytes have arrived, so part of the request has
    // certainly been taken before the fault begins. In the waiting variant the poll allows 5 s,
    // well above the request's 1 s, so the client's deadline fires first and its close then wakes
    // the poll through POLLRDHUP.
    FakeEngine fake([hang_up](int fd, FakeEngine&) {
      char buf[100];
      ::recv(fd, buf, sizeof buf, MSG_WAITALL);
      if (hang_up) return;
      // Reading no further stalls the write until the deadline.
      pollfd closed{fd, POLLRDHUP, 0};
      ::poll(&closed, 1, 5000);
    });
    auto client = client_for(fake);
    EngineRequest request;
    request.timeout = 1s;
    request.method = Method::Post;
    request.target = "/v1.44/containers/create";
    // The body has to be larger than what the socket buffers absorb, or the write would finish
    // even though the server reads no further. The largest permitted size is used for that.
    request.body = std::string(kMaxRequestBody, ' ');
    request.expected_status = 201;
    auto r = run_async(send_engine_request(client, request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DockerErrorKind::Uncertain) << r.error();
    // After a hang-up the client may see a reset or a broken pipe, so only the part before the
    // system's wording is fixed. The stalled write ends at the deadline, whose text is constant.
    if (hang_up) {
      EXPECT_TRUE(r.error().message().starts_with("Engine HTTP 请求或响应中断：")) << r.error();
    } else {
      EXPECT_EQ(r.error().message(), "等待 Engine HTTP 回执超时");
    }
    EXPECT_EQ(client.limiter().available(), kConnectionPermits);
  }
}

// The limit is inclusive. A body of exactly kMaxReplyBody bytes comes back whole in either
// framing, the counterpart of the over-limit cases in the table above.
TEST(TransportFaultTest, BodiesUpToTheLimitAreReturned) {
  for (bool chunked : {false, true}) {
    FakeEngine fake(scripted({big_body_reply(kMaxReplyBody, chunked)}));
    auto client = client_for(fake);
    auto r = send(client, Method::Get, 200);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body.size(), kMaxReplyBody);
  }
}

// The cut counts characters, not bytes. Each character here takes three bytes in UTF-8, so a cut
// at 1024 bytes would fall inside the 342nd character and leave broken text.
TEST(TransportFaultTest, LongErrorMessagesAreCutToTheirFirstCharacters) {
  std::string message;
  for (int i = 0; i < 1100; ++i) message += "错";
  // 1100 characters make 3300 bytes, and the JSON around them adds 14. The total of 3314 stays
  // under the 16384 allowed for an error body, so the shortening applies to the decoded message
  // and not to the read.
  const std::string body = "{\"message\":\"" + message + "\"}";
  FakeEngine fake(scripted(
      {"HTTP/1.1 409 Conflict\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}));
  auto client = client_for(fake);
  auto r = send(client, Method::Post, 204);
  ASSERT_FALSE(r);
  // The first 1024 characters remain, which is 3072 bytes.
  EXPECT_EQ(r.error().message(), message.substr(0, 1024 * 3));
}

TEST(TransportFaultTest, MissingSocketIsNotSent) {
  // A path longer than a Unix socket address can hold is a connect failure
  // like any other, not an exception out of the request.
  const std::pair<std::string, const char*> cases[] = {
      {"/tmp/no-such-dir-for-engine/engine.sock", "无法连接 Engine Unix socket：No such file or directory"},
      {"/tmp/" + std::string(200, 'l') + "/engine.sock", "无法连接 Engine Unix socket：File name too long"},
  };
  // The second path is 5 + 200 + 12 = 217 bytes long, while sun_path on Linux holds 108. Creating
  // the client succeeds for both paths, so the bad path only shows when a connection is attempted.
  for (const auto& [path, message] : cases) {
    auto client = new_engine_client(path).value();
    client.freeze_identity({{1, 44}, "FAKE"});
    // An exception is turned into a protocol error, so it shows up as a failed comparison carrying
    // its text instead of ending the test early. The coroutine uses the lambda's captures by
    // reference; that works because the temporary lambda lives until the full expression,
    // including run_async, has finished.
    auto r = run_async([&]() -> boost::asio::awaitable<EngineResult<EngineReply>> {
      try {
        co_return co_await engine_get(client, "/_ping");
      } catch (const std::exception& e) {
        co_return std::unexpected(DockerError::protocol(std::string("exception: ") + e.what()));
      }
    }());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), DockerError::connect(message)) << path;
    // Attaching opens its own connection and must report the same connect error as a plain
    // request. An empty optional stands for a successful attach, which would fail the comparison
    // below.
    auto attached = run_async([&]() -> boost::asio::awaitable<std::optional<DockerError>> {
      try {
        auto s = co_await attach_container(client, std::string(64, 'a'), false);
        if (s) co_return std::nullopt;
        co_return std::move(s.error());
      } catch (const std::exception& e) {
        co_return DockerError::protocol(std::string("exception: ") + e.what());
      }
    }());
    EXPECT_EQ(attached, DockerError::connect(message)) << path;
    EXPECT_EQ(client.limiter().available(), kConnectionPermits) << path;
  }
}

// An Engine that stops accepting fills its accept queue. The request that
// still got queued may be read later (possibly sent); a connection refused
// for the full queue was never made, and nothing of its request was sent.
TEST(TransportFaultTest, FullAcceptQueueIsNotSent) {
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
  // not a pointer to a literal. A fresh directory also keeps the socket path free for bind.
  char dir_template[] = "/tmp/full-engine-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string path = dir + "/engine.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // one connection waits; no accept follows
  auto client = new_engine_client(path).value();
  boost::asio::io_context context;
  std::vector<std::future<EngineResult<EngineReply>>> results;
  // The coroutines are only queued here and start once the context runs. They start in the order
  // they were spawned, which is why the first one gets the single place in the accept queue and
  // the checks below can go by index.
  for (int i = 0; i < 3; ++i) {
    EngineRequest r;
    r.timeout = 1s;
    r.method = Method::Post;
    r.target = "/v1.44/containers/" + std::string(64, 'a') + "/start";
    r.expected_status = 204;
    results.push_back(boost::asio::co_spawn(context, send_engine_request(client, r), boost::asio::use_future));
  }
  // Returns once all three requests have ended, so the get calls below do not block. Calling get
  // before this on the same thread would wait forever, as nothing else drives the context.
  context.run();
  std::vector<DockerError> errors;
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  }
  ::close(listener);
  std::filesystem::remove_all(dir);
  // For a Unix socket, connecting completes as soon as the connection is queued, even without an
  // accept. The first request could therefore be written and then ran into its deadline, which
  // leaves its outcome unknown.
  EXPECT_EQ(errors[0], DockerError::uncertain("等待 Engine HTTP 回执超时"));
  // A non-blocking connect to a full Unix queue fails at once with EAGAIN, so these requests never
  // had a connection to write to and may be reported as not sent.
  for (std::size_t i = 1; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i], DockerError::connect("无法连接 Engine Unix socket：Resource temporarily unavailable"));
  }
  EXPECT_EQ(client.limiter().available(), kConnectionPermits);
}

// The expected text is compared byte for byte, header order included. Content-Type and
// Content-Length appear only on the request with a body; its length of 2 is the "{}". Both
// requests ask for the connection to be closed, so each is served by its own run of the script.
TEST(TransportFaultTest, RequestsCarryTheirHeaders) {
  FakeEngine fake(scripted({"HTTP/1.1 204 No Content\r\n\r\n"}));
  auto client = client_for(fake);
  EngineRequest with_body;
  with_body.method = Method::Post;
  with_body.target = "/v1.44/containers/create";
  with_body.body = "{}";
  with_body.expected_status = 204;
  ASSERT_TRUE(run_async(send_engine_request(client, with_body)));
  ASSERT_TRUE(send(client, Method::Get, 204));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            "POST /v1.44/containers/create HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(requests[1], "GET /v1.44/containers/json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

// A blank inside the target would split the request line into too many parts. The reply is a valid
// 200, so a request that did go out would succeed and be recorded; the invalid error and the empty
// record together show that it stopped beforehand.
TEST(TransportFaultTest, BadTargetsAreRefusedBeforeConnecting) {
  FakeEngine fake(scripted({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
  auto client = client_for(fake);
  auto r = run_async(engine_get(client, "/a b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DockerError::invalid("HTTP 请求目标无效"));
  EXPECT_TRUE(fake.requests().empty());
}

// With every permit held by hanging requests, one more waits for a permit
// within its connect budget: 2 s, or its own timeout when that is shorter.
TEST(TransportFaultTest, PermitsBoundTheOpenConnections) {
  FakeEngine fake(scripted({"", true}));
  auto client = client_for(fake);
  boost::asio::io_context context;
  std::vector<std::future<EngineResult<EngineReply>>> hanging;
  auto request = [&](std::chrono::nanoseconds timeout) {
    EngineRequest r;
    r.timeout = timeout;
    r.target = "/v1.44/info";
    return boost::asio::co_spawn(context, send_engine_request(client, r), boost::asio::use_future);
  };
  // These take every permit for 4 s, longer than the 2 s connect budget. With a shorter timeout a
  // permit could come free while the two requests below still wait, and they would connect instead
  // of giving up.
  for (std::size_t i = 0; i < kConnectionPermits; ++i) hanging.push_back(request(4s));
  using Clock = std::chrono::steady_clock;
  // The coroutines write took and result through references to the array elements, so the array
  // must outlive the run of the context. Both fields are read only after that run has returned.
  struct Timed {
    std::chrono::nanoseconds timeout;
    Clock::duration took{};
    std::optional<EngineResult<EngineReply>> result;
  };
  // One request has a timeout above the connect budget and one below it. The first should give up
  // after 2 s although it allows 10 s, the second after its own 1 s.
  Timed waiting[] = {{10s, {}, std::nullopt}, {1s, {}, std::nullopt}};
  for (auto& w : waiting) {
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          const auto start = Clock::now();
          EngineRequest r;
          r.timeout = w.timeout;
          r.target = "/v1.44/info";
          w.result = co_await send_engine_request(client, r);
          w.took = Clock::now() - start;
        },
        boost::asio::detached);
  }
  context.run();
  // The hanging requests did connect and send, so their deadline leaves the outcome uncertain. The
  // two waiting ones never got a permit, which makes their timeout a connect error.
  for (auto& f : hanging) EXPECT_EQ(f.get().error(), DockerError::uncertain("等待 Engine HTTP 回执超时"));
  EXPECT_EQ(waiting[0].result->error(), DockerError::connect("等待 Engine Unix socket 连接超时"));
  // The lower bound leaves 100 ms of slack below the 2 s budget. The upper bound of 3 s stays
  // clear of the 4 s at which the hanging requests release their permits, so the wait must have
  // ended by its own budget.
  EXPECT_GE(waiting[0].took, 1900ms);
  EXPECT_LT(waiting[0].took, 3s);
  EXPECT_EQ(waiting[1].result->error(), DockerError::connect("等待 Engine Unix socket 连接超时"));
  // This window ends where the other one begins, so a request that waited the full 2 s instead of
  // its own 1 s would fail here.
  EXPECT_GE(waiting[1].took, 900ms);
  EXPECT_LT(waiting[1].took, 1900ms);
  EXPECT_EQ(client.limiter().available(), kConnectionPermits);
}

TEST(AttachFaultTest, OnlyAPlainRawUpgradeIsAccepted) {
  // The head stops before the blank line that ends it, so a case can append another header or just
  // the final line break. It also fixes what is tolerated: Upgrade may be one entry in a
  // Connection list and the protocol name may be in capitals, while the content type has to match
  // exactly, letter case included.
  const std::string good_head =
      "HTTP/1.1 101 UPGRADED\r\nConnection: keep-alive, Upgrade\r\nUpgrade: TCP\r\n"
      "Content-Type: application/vnd.docker.raw-stream\r\n";
  const std::string bad_upgrade = "Engine attach 未返回合法的 Docker 原始 TTY 升级响应";
  struct Case {
    const char* name;
    std::string reply;
    std::optional<DockerError> error;
  } cases[] = {
      {"accepted", good_head + "\r\n", std::nullopt},
      {"no upgrade headers",
       "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n",
       DockerError::protocol(bad_upgrade)},
      {"upgrade to something else",
       "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"
       "Content-Type: application/vnd.docker.raw-stream\r\n\r\n",
       DockerError::protocol(bad_upgrade)},
      {"content type with a parameter",
       "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
       "Content-Type: application/vnd.docker.raw-stream; charset=utf-8\r\n\r\n",
       DockerError::protocol(bad_upgrade)},
      {"multiplexed stream",
       "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
       "Content-Type: application/vnd.docker.multiplexed-stream\r\n\r\n",
       DockerError::protocol(bad_upgrade)},
      {"capitalised content type",
       "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
       "Content-Type: Application/vnd.docker.raw-stream\r\n\r\n",
       DockerError::protocol(bad_upgrade)},
      {"no content type", "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n",
       DockerError::protocol(bad_upgrade)},
      {"content length", good_head + "Content-Length: 0\r\n\r\n", DockerError::protocol(bad_upgrade)},
      {"chunked", good_head + "Transfer-Encoding: chunked\r\n\r\n", DockerError::protocol(bad_upgrade)},
      {"no switch", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       DockerError::uncertain("Engine 返回非预期的 HTTP 200 OK")},
      {"unknown container",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 35\r\n\r\n{\"message\":\"No such container: x\"}\n",
       DockerError::http(404, "No such container: x")},
  };
  const std::string id(64, 'a');
  for (const auto& c : cases) {
    // The server keeps the connection open after the reply, so the verdict comes from the head
    // itself and not from the stream ending.
    FakeEngine fake(scripted({c.reply, true}));
    auto client = client_for(fake);
    auto error = run_async([&]() -> boost::asio::awaitable<std::optional<DockerError>> {
      auto r = co_await attach_container(client, id, false);
      if (r) co_return std::nullopt;
      co_return std::move(r.error());
    }());
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(AttachFaultTest, BytesSentWithTheHeadComeFirstAndTheQueryNamesStdin) {
  FakeEngine fake([](int fd, FakeEngine& self) {
    self.read_request(fd);
    // "hello" leaves in the same send as the head, so the client may read it while still looking
    // for the end of the head. Those bytes already belong to the stream and would be lost if only
    // later socket reads were returned.
    FakeEngine::send_all(fd,
                         "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
                         "Content-Type: application/vnd.docker.raw-stream\r\n\r\nhello");
    FakeEngine::send_all(fd, " world");
  });
  auto client = client_for(fake);
  const std::string id(64, 'b');
  auto output = run_async([&]() -> boost::asio::awaitable<std::string> {
    auto stream = co_await attach_container(client, id, true);
    // A failed attach returns its error text as the output, so the comparison below prints the
    // reason.
    if (!stream) co_return to_string(stream.error());
    // The permit is already back while the attached stream is still open, so long-lived streams do
    // not use up the connections meant for requests.
    EXPECT_EQ(client.limiter().available(), kConnectionPermits);
    std::string out;
    // The buffer is smaller than "hello", so the bytes that came with the head have to be handed
    // out over several reads without loss or repetition.
    char buf[3];
    while (true) {
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    co_return out;
  }());
  EXPECT_EQ(output, "hello world");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The last argument of the attach call shows up as stdin=true, while the output streams are
  // requested and logs are not. Unlike plain requests, this one sends Connection: Upgrade in place
  // of close, and an explicit length of 0.
  EXPECT_EQ(requests[0], "POST /v1.44/containers/" + id +
                             "/attach?stream=true&logs=false&stdin=true&stdout=true&stderr=true HTTP/1.1\r\n"
                             "Host: localhost\r\nConnection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 0\r\n\r\n");
}

// The probe against replies a real Engine does not give.
TEST(ProbeFaultTest, MalformedVersionReplyIsProtocol) {
  // The ping succeeds and names a version, so the probe goes on to its next request and the
  // failure falls there. That reply declares 11 bytes and delivers all 11, so the transport
  // accepts it and only the JSON decoder finds the text unfinished.
  FakeEngine fake([](int fd, FakeEngine& self) {
    const std::string request = self.read_request(fd);
    if (request.starts_with("GET /_ping ")) {
      FakeEngine::send_all(fd, "HTTP/1.1 200 OK\r\nApi-Version: 1.44\r\nContent-Length: 2\r\n\r\nOK");
    } else {
      FakeEngine::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"Version\":");
    }
  });
  auto client = client_for(fake, false);
  auto r = run_async(probe_engine_identity(client));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DockerError::protocol("Engine JSON 无法解码：EOF while parsing a value at line 1 column 11"));
  // A failed probe must leave no identity behind, even though the ping had already supplied a
  // version.
  EXPECT_FALSE(client.identity());
}

}  // namespace
}  // namespace vantreel::engine
