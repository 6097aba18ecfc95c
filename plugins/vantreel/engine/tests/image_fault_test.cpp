// The pull stream and the removal exchange against a scripted Engine: the
// stream's line rules, and a delete whose reply never comes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vantreel/engine/images/pull.hpp"
#include "vantreel/engine/images/remove.hpp"
#include "vantreel_testing/fake_engine.hpp"

namespace vantreel::engine {
namespace {

using testing::FakeEngine;
using testing::run_async;
using namespace std::chrono_literals;

const std::string kId = "sha256:" + std::string(64, 'a');

// Freezing the identity gives the client API version 1.44 and the Engine ID FAKE without a probe.
// That is why the expected paths start with /v1.44 and why the request counts below hold no probe
// requests.
EngineClient client_for(const FakeEngine& fake) {
  auto client = new_engine_client(fake.path()).value();
  client.freeze_identity({{1, 44}, "FAKE"});
  return client;
}

// Content-Length counts bytes, as size() does. It tells the client where the body ends while the
// connection stays open for the next request.
std::string json_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Each piece becomes one HTTP chunk: its size in hex, the bytes, and a line end after both. A
// piece of 10 bytes starts with "a". Pieces must not be empty, because a chunk of size 0 ends the
// body.
std::string chunked(const std::vector<std::string>& pieces) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& p : pieces) {
    // Room enough for the 16 hex digits of a 64-bit size, the line end and the terminating zero.
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Holds copies of what the exchange produced, since the scripted Engine is gone once run_pull
// returns.
struct PullRun {
  EngineResult<void> result;
  std::vector<PullProgressReport> reports;
  std::vector<std::string> requests;
};

// The script reads one request and sends the whole reply at once, so this suits cases about
// content and not about timing. A pull that sent a second request on the connection would get no
// answer to it.
PullRun run_pull(const std::vector<std::string>& pieces, bool update = false) {
  const std::string reply = chunked(pieces);
  FakeEngine fake([reply](int fd, FakeEngine& self) {
    self.read_request(fd);
    FakeEngine::send_all(fd, reply);
  });
  auto client = client_for(fake);
  PullRun run;
  PullRequest pull{"x/y:1", update, std::nullopt};
  PullProgressSink sink = [&run](const PullProgressReport& r) { run.reports.push_back(r); };
  // Blocks until the pull is over, so the sink's reference to run stays valid for as long as the
  // pull can call it.
  run.result = run_async(pull_image_stream_within(client, pull, "x/y", "1", sink, 5s));
  run.requests = fake.requests();
  return run;
}

// The newline belongs to the status: without it the line is not complete and does not count as the
// end of the pull.
const std::string kFinal = "{\"status\":\"Status: Downloaded newer image for x/y:1\"}\n";

// Chunk borders and line borders are independent. A missing end is reported as uncertain, since
// the Engine may have finished the pull all the same, while an error line from the registry is a
// definite protocol error. Lines after the final status do not undo it.
TEST(PullStreamTest, LinesAcrossPiecesAndTheFinalStatus) {
  // Has no newline, so that each case can choose where the line ends.
  const std::string down = R"({"status":"Downloading","id":"a","progressDetail":{"current":7}})";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // No value means that the pull has to succeed.
    std::optional<DockerError> error;
  };
  const std::vector<Case> cases = {
      {"two lines in one piece", {down + "\n" + kFinal}, std::nullopt},
      {"one line in three pieces", {down.substr(0, 5), down.substr(5, 10), down.substr(15) + "\n", kFinal},
       std::nullopt},
      {"lines after the final status", {kFinal, down + "\n"}, std::nullopt},
      {"final status without newline",
       {kFinal.substr(0, kFinal.size() - 1)},
       DockerError::uncertain("Engine 未返回完整拉取终态，请核对镜像，不要重发")},
      {"no final status", {down + "\n"}, DockerError::uncertain("Engine 未返回完整拉取终态，请核对镜像，不要重发")},
      {"registry error", {"{\"error\":\"manifest unknown\"}\n"},
       DockerError::protocol("镜像源未找到该标签，请核对发布状态或镜像代理")},
  };
  for (const auto& c : cases) {
    PullRun run = run_pull(c.pieces);
    if (c.error) {
      ASSERT_FALSE(run.result.has_value()) << c.name;
      EXPECT_EQ(run.result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(run.result.has_value()) << c.name << ": " << run.result.error();
    }
  }
  // The request: the versioned create path, no Engine re-check without an engineId.
  PullRun run = run_pull({kFinal});
  ASSERT_EQ(run.requests.size(), 1u);
  // The slash in the name is percent-encoded, the tag travels as its own parameter, and the
  // platform is fixed to linux/amd64.
  EXPECT_TRUE(run.requests[0].starts_with(
      "POST /v1.44/images/create?fromImage=x%2Fy&tag=1&platform=linux%2Famd64 HTTP/1.1\r\n"));
  // back() on an empty vector is undefined, so this check has to stop the test first.
  ASSERT_FALSE(run.reports.empty());
  EXPECT_EQ(run.reports.back().phase, "verifying");
}

TEST(PullStreamTest, LineLengthLimit) {
  // {"status":"x…"} plus the newline: exactly 65,536 bytes, then one more.
  auto line_of = [](std::size_t total) {
    // The frame around the text takes 14 bytes with the newline, so a total of 65,536 leaves
    // 65,522 for the filling.
    const std::size_t fill = total - std::string_view("{\"status\":\"\"}\n").size();
    return "{\"status\":\"" + std::string(fill, 'x') + "\"}\n";
  };
  const std::string exact = line_of(kMaxPullLine);
  EXPECT_TRUE(run_pull({exact, kFinal}).result.has_value());
  const std::string over = line_of(kMaxPullLine + 1);
  std::vector<std::string> small;
  // The 65,537 bytes make 16 pieces of 4,096 and a last one that holds just the newline. No single
  // piece is near the limit, so it has to be applied to the line as it is put together across
  // pieces.
  for (std::size_t at = 0; at < over.size(); at += 4096) small.push_back(over.substr(at, 4096));
  small.push_back(kFinal);
  PullRun run = run_pull(small);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), DockerError::uncertain("拉取回执过长，已断开"));
}

// Reports as the sink sees them, each with the time it came, for a script
// that waits for them.
class SeenReports {
 public:
  // The returned function keeps a pointer to this object, which therefore has to outlive the pull
  // it is given to.
  PullProgressSink sink() {
    return [this](const PullProgressReport& r) {
      // The script waits on another thread than the one that reports, so the list is changed only
      // under the lock.
      std::lock_guard lock(m_);
      seen_.push_back({r, std::chrono::steady_clock::now()});
      changed_.notify_all();
    };
  }
  // Whether `count` reports came within `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    // The count is tested before the wait as well, so reports that came earlier are not missed. On
    // a timeout the result is whether the count has been reached by then.
    return changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
  }
  struct Seen {
    PullProgressReport report;
    std::chrono::steady_clock::time_point at;
  };
  // Returns a copy made under the lock, so that a caller can go through it without holding the
  // lock.
  std::vector<Seen> all() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// One chunk without the end of the body, for scripts that send a reply bit by bit.
std::string chunk_of(const std::string& piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

// A whole progress line with its newline. The value is the layer's running count and not an
// increment.
std::string downloading(const std::string& layer, int current) {
  return R"({"status":"Downloading","id":")" + layer + R"(","progressDetail":{"current":)" + std::to_string(current) +
         "}}\n";
}

const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(PullStreamTest, LinesAreReportedAsTheyArrive) {
  // The script goes on only once the line it sent was reported, so a reader
  // that waits for more of the body leaves it waiting. The first line comes
  // one byte at a time (pieces without body bytes in between); a line 1 ms
  // after a report is not reported, the final line 1 ms after one is, and
  // so is every line after it; the body ends with a trailer.
  SeenReports seen;
  std::atomic<int> waited{0};  // reports that came while the script waited
  FakeEngine fake([&](int fd, FakeEngine& self) {
    self.read_request(fd);
    FakeEngine::send_all(fd, kChunkedHead);
    // The bytes sent one by one include the chunk's size line, so even the size reaches the client
    // in parts.
    for (char c : chunk_of(downloading("a", 1))) FakeEngine::send_all(fd, std::string_view(&c, 1));
    // A report that never comes costs three seconds and a missing count, and the script still goes
    // on. Three such waits stay below the pull's limit of 20 s, so the test fails on the count and
    // does not hang.
    waited += seen.wait_for(1, 3s) ? 1 : 0;
    std::this_thread::sleep_for(1ms);
    FakeEngine::send_all(fd, chunk_of(downloading("a", 2)));
    std::this_thread::sleep_for(1ms);
    FakeEngine::send_all(fd, chunk_of(kFinal));
    waited += seen.wait_for(2, 3s) ? 1 : 0;
    FakeEngine::send_all(fd, chunk_of(downloading("b", 5)));
    waited += seen.wait_for(3, 3s) ? 1 : 0;
    FakeEngine::send_all(fd, "0\r\nX-Checksum: none\r\n\r\n");
  });
  auto client = client_for(fake);
  PullRequest pull{"x/y:1", false, std::nullopt};
  auto result = run_async(pull_image_stream_within(client, pull, "x/y", "1", seen.sink(), 20s));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The script adds its last wait before it sends the closing chunk, so the count is complete by
  // the time the pull can return.
  EXPECT_EQ(waited.load(), 3);
  const auto reports = seen.all();
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& r : reports) got.emplace_back(r.report.phase, r.report.bytes_transferred);
  // The line with 2 bytes got no report of its own, but its bytes are in the next one: "verifying"
  // carries 2. Layer b then adds 5, which makes 7.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"downloading", 1}, {"verifying", 2}, {"downloading", 7}}));
}

// Lines go out at 0, 100, 200 ms and so on up to 1,100 ms. Reports are then expected near 0, 300,
// 600 and 900 ms, and one more at once for the final status.
TEST(PullStreamTest, LinesEvery100MsAreReportedAbout300MsApart) {
  FakeEngine fake([](int fd, FakeEngine& self) {
    self.read_request(fd);
    FakeEngine::send_all(fd, kChunkedHead);
    for (int i = 1; i <= 12; ++i) {
      FakeEngine::send_all(fd, chunk_of(downloading("a", i)));
      std::this_thread::sleep_for(100ms);
    }
    FakeEngine::send_all(fd, chunk_of(kFinal) + "0\r\n\r\n");
  });
  SeenReports seen;
  auto client = client_for(fake);
  PullRequest pull{"x/y:1", false, std::nullopt};
  const auto started = std::chrono::steady_clock::now();
  auto result = run_async(pull_image_stream_within(client, pull, "x/y", "1", seen.sink(), 20s));
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto reports = seen.all();
  // The first report, at least two in the middle and the final one. The loop below also relies on
  // there being a first and a last.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front().report.bytes_transferred, 1u);
  // The first line must be reported before the second is sent, so the spacing does not delay it.
  EXPECT_LT(reports.front().at - started, 100ms);
  EXPECT_EQ(reports.back().report.phase, "verifying");
  // 1.2 s of lines: a report at the first, then one every 300 to 400 ms.
  std::size_t during = 0;
  // The last report is left out, as the final status is reported without waiting for the interval
  // to pass.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    // The 5 ms below 300 allow for the time between the client's decision and the timestamp taken
    // in the sink.
    EXPECT_GE(reports[i].at - reports[i - 1].at, 295ms) << i;
    ++during;
  }
  // The schedule gives three; one fewer or one more is tolerated, since the sleeps can run long.
  EXPECT_GE(during, 2u);
  EXPECT_LE(during, 4u);
}

TEST(PullStreamTest, MalformedLineOfAnUpdateIsUncertain) {
  // An update re-checks the Engine first; this one answers the check.
  FakeEngine fake([](int fd, FakeEngine& self) {
    self.read_request(fd);
    FakeEngine::send_all(fd, json_reply(R"({"ID":"FAKE","OSType":"linux","Architecture":"x86_64"})"));
    // Read from the same connection as the check, so the client has to keep it open between the
    // two requests.
    self.read_request(fd);
    FakeEngine::send_all(fd, chunked({"\n"}));
  });
  auto client = client_for(fake);
  PullRequest pull{"x/y:1", true, "FAKE"};
  // A null sink is allowed: the pull then runs without reporting.
  auto result = run_async(pull_image_stream_within(client, pull, "x/y", "1", nullptr, 5s));
  ASSERT_FALSE(result.has_value());
  // The malformed line is no plain protocol error here. The create was already sent and the tag
  // may have moved, so the text gains the advice to check and not to send again.
  EXPECT_EQ(result.error(), DockerError::uncertain("拉取回执格式错误，请核对原任务与本地标签，不要重发"));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /v1.44/info HTTP/1.1\r\n"));
}

// Answers the checks of a removal on one connection; what the delete gets
// is up to `answer_delete` (nothing: it hangs until the client closes).
FakeEngine removal_engine(std::optional<std::string> answer_delete, bool answer_info = true) {
  // The arguments are captured by value because the script runs after this function has returned.
  return FakeEngine([answer_delete, answer_info](int fd, FakeEngine& self) {
    while (true) {
      const std::string request = self.read_request(fd);
      // An empty request means that the client closed the connection.
      if (request.empty()) return;
      if (request.starts_with("GET /v1.44/info ")) {
        // Keeps the connection open without a word, so the client meets its own time limit and not
        // a closed socket.
        if (!answer_info) return FakeEngine::wait_for_close(fd);
        FakeEngine::send_all(fd, json_reply(R"({"ID":"FAKE","OSType":"linux","Architecture":"x86_64"})"));
      } else if (request.starts_with("GET /v1.44/containers/json?all=1 ")) {
        // No containers, so nothing can stand in the way of the removal.
        FakeEngine::send_all(fd, json_reply("[]"));
      } else if (request.starts_with("GET /v1.44/images/")) {
        // The image has the expected id and the requested tag as its only one, so the checks pass
        // and the client goes on to the delete.
        FakeEngine::send_all(fd, json_reply(R"({"Id":")" + kId + R"(","RepoTags":["127.0.0.1:5000/x/y:1"]})"));
      } else if (request.starts_with("DELETE ")) {
        if (!answer_delete) return FakeEngine::wait_for_close(fd);
        FakeEngine::send_all(fd, *answer_delete);
      } else {
        return;
      }
    }
  });
}

// Counts what the Engine received, so a delete that was sent again shows as 2 even if the client's
// result looks the same.
std::size_t deletes(FakeEngine& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.starts_with("DELETE ") ? 1 : 0;
  return n;
}

// Once the delete is sent, silence says nothing about whether the image is gone. The result has to
// be uncertain, and the delete must not be repeated.
TEST(RemoveExchangeTest, DeleteWithoutReplyIsUncertainAndSentOnce) {
  FakeEngine fake = removal_engine(std::nullopt);
  auto client = client_for(fake);
  const RemoveRequest remove{"127.0.0.1:5000/x/y:1", "FAKE", kId};
  const auto started = std::chrono::steady_clock::now();
  auto result = run_async(remove_image_within(client, remove, {}, 1s));
  // The removal was given 1 s; the wide margin catches a hang without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), DockerErrorKind::Uncertain);
  EXPECT_EQ(result.error().message(), "等待 Engine HTTP 回执超时");
  EXPECT_EQ(deletes(fake), 1u);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);  // info, containers, image, delete: all on one connection
  // The colons and slashes of the reference are encoded so that it stays one path segment. The
  // query asks the Engine not to force the removal and not to delete untagged parents.
  EXPECT_TRUE(requests[3].starts_with(
      "DELETE /v1.44/images/127.0.0.1%3A5000%2Fx%2Fy%3A1?force=false&noprune=true HTTP/1.1\r\n"));
}

// Neither an error status nor a 200 whose body is an object in place of a list shows what became
// of the image. Even the 404 is not read as "already gone": all three give the same unknown
// outcome after a single delete.
TEST(RemoveExchangeTest, RepliesThatProveNothingAreUnknown) {
  const std::vector<std::string> replies = {
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\n\r\n{\"message\":\"no\"}",
      json_reply(R"({"Untagged":"127.0.0.1:5000/x/y:1"})"),
  };
  for (const auto& reply : replies) {
    FakeEngine fake = removal_engine(reply);
    auto client = client_for(fake);
    const RemoveRequest remove{"127.0.0.1:5000/x/y:1", "FAKE", kId};
    auto result = run_async(remove_image_within(client, remove, {}, 5s));
    ASSERT_FALSE(result.has_value()) << reply;
    EXPECT_EQ(result.error(), DockerError::uncertain(std::string(kImageOutcomeUnknown))) << reply;
    EXPECT_EQ(deletes(fake), 1u);
  }
}

// The Engine's identity is the first check, and it gets no answer. As nothing was changed yet, the
// failure is a protocol error and not an uncertain one.
TEST(RemoveExchangeTest, SlowVerificationSendsNoDelete) {
  FakeEngine fake = removal_engine(std::nullopt, false);
  auto client = client_for(fake);
  // Far shorter than the 5 s of the whole removal, so it is the limit for a single request that
  // ends the wait.
  client.set_request_timeout(300ms);
  const RemoveRequest remove{"127.0.0.1:5000/x/y:1", "FAKE", kId};
  auto result = run_async(remove_image_within(client, remove, {}, 5s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DockerError::protocol(std::string(kImageUnavailable)));
  EXPECT_EQ(deletes(fake), 0u);
}

}  // namespace
}  // namespace vantreel::engine
