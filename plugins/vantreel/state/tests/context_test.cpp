// The worker context: the socket path rule, node-identity.json, and the
// schedule epochs.
#include "vantreel/state/context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantreel_testing/temp_dir.hpp"

namespace vantreel {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kNodeId = "9b2c5f3e-8d41-4c7a-a1e2-3f4b5c6d7e8f";

std::string node_json(const char* id = kNodeId) { return std::string(R"({"nodeId":")") + id + R"("})"; }

Settings settings(std::string socket = "/var/run/docker.sock") { return Settings{std::move(socket)}; }

TEST(Context, OpensWithTheNodeIdentity) {
  TempDir dir;
  write_file(dir / "node-identity.json", node_json());
  // The trailing slash is deliberate: such a path is accepted and, as checked below, kept exactly
  // as given.
  auto context = open_docker_context(dir.path(), settings("/run/docker.sock/"));
  ASSERT_TRUE(context) << context.error().full_text();
  EXPECT_EQ((*context)->node_id.str(), kNodeId);
  EXPECT_EQ((*context)->engine_socket, "/run/docker.sock/");
  EXPECT_EQ((*context)->paths.data_dir, dir / "vantreel-data");
  EXPECT_TRUE(fs::is_directory(dir / "vantreel-data" / "terminal"));
}

TEST(Context, SocketPathRuleComesBeforeTheDisk) {
  // The explicit length 8 keeps the NUL and the "b" after it. Built from the bare literal, the
  // string would stop at "/run/a" and the case would lose its point.
  const std::string bad[] = {"", "docker.sock", "/", "/run/..", "/run/../", std::string("/run/a\0b", 8), "//"};
  for (const auto& socket : bad) {
    TempDir dir;
    // A valid identity is in place, so the socket path is the only reason left to refuse.
    write_file(dir / "node-identity.json", node_json());
    auto context = open_docker_context(dir.path(), settings(socket));
    ASSERT_FALSE(context) << socket;
    EXPECT_EQ(context.error().message, "Engine socketPath 必须是绝对 Unix 文件路径") << socket;
    EXPECT_FALSE(fs::exists(dir / "vantreel-data")) << socket;
  }
}

TEST(Context, NodeIdentityCases) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    std::string message;  // empty: opens; "{path}" is the file's path
  };
  // The two limit cases pad valid JSON with trailing spaces. node_json() is 49 bytes, so 1,048,527
  // spaces reach exactly 1,048,576 bytes, which opens, and one more space is refused.
  const Case cases[] = {
      {"extra keys", [](auto& f) { write_file(f, R"({"zone":"a","nodeId":")" + std::string(kNodeId) + R"(","x":[1]})"); },
       ""},
      {"array of one", [](auto& f) { write_file(f, R"([")" + std::string(kNodeId) + R"("])"); }, ""},
      {"upper case", [](auto& f) { write_file(f, R"({"nodeId":"9B2C5F3E-8D41-4C7A-A1E2-3F4B5C6D7E8F"})"); }, ""},
      {"absent", [](auto&) {}, "节点身份不存在"},
      {"nil", [](auto& f) { write_file(f, node_json("00000000-0000-0000-0000-000000000000")); }, "节点身份无效"},
      {"mode 0644", [](auto& f) { write_file(f, node_json(), 0644); }, "无法读取 {path}"},
      {"symlink",
       [](auto& f) {
         // The link's target is a valid identity file, so the refusal is due to the link itself
         // and not to the content.
         write_file(f.parent_path() / "real", node_json());
         ::symlink((f.parent_path() / "real").c_str(), f.c_str());
       },
       "无法读取 {path}"},
      {"missing nodeId", [](auto& f) { write_file(f, "{}"); }, "无法解析 {path}"},
      {"duplicate nodeId",
       [](auto& f) { write_file(f, R"({"nodeId":")" + std::string(kNodeId) + R"(","nodeId":")" + kNodeId + R"("})"); },
       "无法解析 {path}"},
      {"not a UUID", [](auto& f) { write_file(f, R"({"nodeId":"node-1"})"); }, "无法解析 {path}"},
      {"at the limit", [](auto& f) { write_file(f, node_json() + std::string(1'048'576 - node_json().size(), ' ')); },
       ""},
      {"over the limit",
       [](auto& f) { write_file(f, node_json() + std::string(1'048'577 - node_json().size(), ' ')); },
       "Docker 持久状态文件超出上限"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh directory, so files and directories left by one cannot affect the
    // next.
    TempDir dir;
    const auto file = dir / "node-identity.json";
    c.make(file);
    auto context = open_docker_context(dir.path(), settings());
    if (c.message.empty()) {
      ASSERT_TRUE(context) << c.name << ": " << context.error().full_text();
      // Every opening case compares with the lower-case id, so the upper-case row also shows that
      // the id is normalised.
      EXPECT_EQ((*context)->node_id.str(), kNodeId) << c.name;
      continue;
    }
    ASSERT_FALSE(context) << c.name;
    std::string message = c.message;
    // The temporary path differs for each case, so it is filled in here; 6 is the length of
    // "{path}".
    if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, file.string());
    EXPECT_EQ(context.error().message, message) << c.name;
    // The directories are made before the identity is read, so they remain even when the identity
    // is refused.
    EXPECT_TRUE(fs::is_directory(dir / "vantreel-data")) << c.name << ": directories already made";
  }
  TempDir dir;
  write_file(dir / "node-identity.json", "{}");
  // The message names only the file, while the cause carries the parser's detail. Column 2 is the
  // closing brace of "{}", where the field is found to be missing.
  EXPECT_EQ(open_docker_context(dir.path(), settings()).error().cause,
            "missing field `nodeId` at line 1 column 2");
}

// Opened without the flush, the context names the directories made now,
// which the caller flushes; a failure of a later step still names them, a
// refusal before the disk names none.
TEST(Context, UnflushedOpenNamesTheDirectoriesMadeNow) {
  struct Case {
    const char* name;
    // These three flags say what exists on disk before the open.
    bool data_dir;
    bool terminal_dir;
    bool identity;
    std::string socket;
    std::vector<std::string> made_now;  // below the state directory
    std::string message;                // empty: opens
  };
  const Case cases[] = {
      {"fresh node", false, false, true, "/var/run/docker.sock", {"vantreel-data", "vantreel-data/terminal"}, ""},
      {"terminal directory missing", true, false, true, "/var/run/docker.sock", {"vantreel-data/terminal"}, ""},
      {"both present", true, true, true, "/var/run/docker.sock", {}, ""},
      {"fresh node without identity", false, false, false, "/var/run/docker.sock",
       {"vantreel-data", "vantreel-data/terminal"}, "节点身份不存在"},
      {"relative socket", false, false, true, "docker.sock", {}, "Engine socketPath 必须是绝对 Unix 文件路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.identity) write_file(dir / "node-identity.json", node_json());
    // The data directory must come first, since the terminal directory is created inside it.
    if (c.data_dir) ::mkdir((dir / "vantreel-data").c_str(), 0700);
    if (c.terminal_dir) ::mkdir((dir / "vantreel-data" / "terminal").c_str(), 0700);
    auto opened = open_docker_context_unflushed(dir.path(), settings(c.socket));
    std::vector<std::string> made_now;
    // Made relative to the temporary directory so that the table can hold fixed names. The
    // comparison also covers order: the parent is listed before its child.
    for (const auto& p : opened.made_now) made_now.push_back(p.lexically_relative(dir.path()).string());
    EXPECT_EQ(made_now, c.made_now);
    if (c.message.empty()) {
      ASSERT_TRUE(opened.context) << opened.context.error().full_text();
      EXPECT_EQ((*opened.context)->node_id.str(), kNodeId);
      // The unflushed open leaves this step to its caller, so the test completes it as a caller
      // would.
      EXPECT_TRUE(flush_parents(opened.made_now));
    } else {
      ASSERT_FALSE(opened.context);
      EXPECT_EQ(opened.context.error().message, c.message);
    }
  }
  // A parent gone before its flush is the flush's failure.
  TempDir dir;
  write_file(dir / "node-identity.json", node_json());
  auto opened = open_docker_context_unflushed(dir.path(), settings());
  ASSERT_TRUE(opened.context);
  // This removes the parent of the newly made terminal directory, so the flush that follows has
  // nothing to open there.
  fs::remove_all(dir / "vantreel-data");
  auto flushed = flush_parents(opened.made_now);
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().message.find("No such file or directory"), std::string::npos) << flushed.error().message;
}

TEST(Context, ScheduleEpochs) {
  DockerContext context;
  const auto a = *core::Uuid::parse("11111111-1111-4111-8111-111111111111");
  const auto b = *core::Uuid::parse("22222222-2222-4222-8222-222222222222");
  // An id with no stored epoch reads as 0.
  EXPECT_EQ(current_schedule_epoch(context, a), 0u);
  EXPECT_EQ(next_schedule_epoch(context, a), 1u);
  EXPECT_EQ(current_schedule_epoch(context, a), 1u);
  EXPECT_EQ(next_schedule_epoch(context, a), 2u);
  // Epochs are kept per id, so the two steps taken for a do not move b.
  EXPECT_EQ(current_schedule_epoch(context, b), 0u);
  EXPECT_EQ(next_schedule_epoch(context, b), 1u);
  // Exhaustion is fatal and never wraps round.
  context.schedule_epochs[a] = std::numeric_limits<std::uint64_t>::max();
  // One step past the maximum would wrap to 0, the value of an id that never advanced, so a
  // std::logic_error is expected instead.
  try {
    next_schedule_epoch(context, a);
    ADD_FAILURE() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "调度代数耗尽");
  }
  // After the exhaustion fault even a plain read for b throws, with a different message: the fault
  // covers the epochs of the whole context, not just the exhausted id.
  try {
    current_schedule_epoch(context, b);
    ADD_FAILURE() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "schedule epochs");
  }
}

}  // namespace
}  // namespace vantreel
