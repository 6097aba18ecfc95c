// A commit over an existing file while another process exchanges the target
// name with another file, or puts a new file under it, against the running
// executor: the file replaced is always the one checked, or nothing is
// replaced, and a crash at any moment of the commit leaves every file under
// a name.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "files_fixture.hpp"
#include "stopper.hpp"

namespace quillet::testing {
namespace {

const std::string kKept = "ConnectionAborted: 保留隔离对象 ";

class CommitTest : public FilesTest {
 protected:
  // Content of every file under the given names, by inode.
  std::map<ino_t, std::string> files_at(const std::vector<std::string>& paths) {
    std::map<ino_t, std::string> out;
    for (const auto& path : paths) {
      struct stat st{};
      if (::stat(path.c_str(), &st) == 0) out[st.st_ino] = read_file(path);
    }
    return out;
  }
  std::optional<std::string> content(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return read_file(path);
  }
  ino_t inode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
};

// Another process exchanges the target name with a second file once, at a
// moment that moves across the commit from one round to the next.
TEST_F(CommitTest, AnExchangedTargetIsNeverTheFileReplaced) {
  start();
  struct Variant {
    const char* name;
    const char* dir;
    bool scoped;
    bool if_revision;
  };
  for (const auto& variant : {Variant{"IfRevision", "race1", false, true}, Variant{"Replace", "race2", false, false},
                              Variant{"IfRevision in a scope", "race", true, true}}) {
    SCOPED_TRACE(variant.name);
    auto client = variant.scoped ? scoped_peer() : peer();
    const std::string request_dir = variant.dir;
    const std::string base = variant.scoped ? "inst/" + request_dir : request_dir;
    if (variant.scoped) {
      ok_value(client.scoped({{"Mkdir", {{"path", request_dir}}}}));
    } else {
      make_dir(data(base), 0777);
    }
    const std::string a = data(base + "/a");
    const std::string b = data(base + "/b");
    int dir = ::open(data(base).c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(dir, 0);

    std::atomic<std::int64_t> swap_at{0};  // steady clock nanoseconds; 0 while idle
    std::atomic<bool> swapped{false};
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) {
        auto at = swap_at.load();
        if (at == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        if (std::chrono::steady_clock::now().time_since_epoch().count() < at) continue;
        ::renameat2(dir, "a", dir, "b", RENAME_EXCHANGE);
        swap_at = 0;
        swapped = true;
      }
    });

    const std::string request_path = request_dir + "/a";
    auto begin_over_a = [&] {
      auto revision = ok_value(client.scoped(stat_request(request_path)))["revision"];
      json mode = variant.if_revision ? json{{"IfRevision", revision}} : json("Replace");
      return client.scoped(begin(request_path, mode));
    };
    // The longest of a few commits, to spread the exchange over.
    std::chrono::steady_clock::duration span{};
    write_file(a, "checked");
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(ok_value(begin_over_a()), nullptr);
      ASSERT_EQ(ok_value(client.scoped(write("warm"))), nullptr);
      auto started = std::chrono::steady_clock::now();
      ok_value(client.scoped("Commit"));
      span = std::max(span, std::chrono::steady_clock::now() - started);
    }
    int replaced = 0, refused = 0, kept = 0;
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      ::unlink(a.c_str());
      ::unlink(b.c_str());
      write_file(a, "checked");
      write_file(b, "other");
      ino_t checked = inode(a);
      ino_t other = inode(b);
      ASSERT_EQ(ok_value(begin_over_a()), nullptr);
      const std::string fresh = fmt::format("new {}", round);
      ASSERT_EQ(ok_value(client.scoped(write(fresh))), nullptr);
      swapped = false;
      auto delay = span * 3 * round / kRounds;
      swap_at = (std::chrono::steady_clock::now() + delay).time_since_epoch().count();
      auto reply = client.scoped("Commit");
      while (!swapped) std::this_thread::yield();

      auto names = files_at({a, b});
      std::map<ino_t, std::string> quarantined;
      for (const auto& name : cleanup_names()) {
        auto path = data_->staging_dir() + "/" + name;
        auto more = files_at({path});
        quarantined.insert(more.begin(), more.end());
        ::unlink(path.c_str());
      }
      if (reply.contains("Ok")) {
        ++replaced;
        // The checked file is gone, the other one is still under a name,
        // and the new content took the checked file's place.
        EXPECT_FALSE(names.contains(checked)) << "the checked file survived";
        EXPECT_EQ(names[other], "other") << "the other file was destroyed";
        std::set<std::string> contents;
        for (const auto& [ino, text] : names) contents.insert(text);
        EXPECT_EQ(contents, (std::set<std::string>{"other", fresh}));
        EXPECT_TRUE(quarantined.empty());
      } else if (error_text(reply) == kChanged) {
        ++refused;
        EXPECT_EQ(names, (std::map<ino_t, std::string>{{checked, "checked"}, {other, "other"}}));
        EXPECT_TRUE(quarantined.empty());
      } else {
        // The exchange back met another exchange: the file found in its
        // place stays in quarantine, and nothing is removed.
        ++kept;
        EXPECT_EQ(error_text(reply).rfind(kKept, 0), 0u) << error_text(reply);
        names.insert(quarantined.begin(), quarantined.end());
        EXPECT_EQ(names.size(), 3u);
        EXPECT_EQ(names[checked], "checked");
        EXPECT_EQ(names[other], "other");
      }
      EXPECT_TRUE(staging_names().empty());
    }
    stop = true;
    swapper.join();
    ::close(dir);
    RecordProperty(fmt::format("{} replaced", variant.name), replaced);
    RecordProperty(fmt::format("{} refused", variant.name), refused);
    RecordProperty(fmt::format("{} kept", variant.name), kept);
    EXPECT_GT(replaced, 0);
  }
}

// The executor is stopped at each step of a commit over a file: the test
// exchanges or removes names there, or kills it there.
TEST_F(CommitTest, EveryStepOfTheExchangeLeavesEachFileUnderAName) {
  struct Case {
    const char* name;
    // Where the executor stands when the test acts, in order: the system
    // call it is about to enter and what the test does then.
    std::vector<std::pair<long, std::function<void(const std::string& dir)>>> stops;
    bool kill;  // killed at the last stop
    // Afterwards: the reply (when not killed), the contents under "a" and
    // "b", and the content kept in quarantine, if any.
    std::string reply;
    std::optional<std::string> a, b, quarantined;
  };
  auto swap = [](const std::string& dir) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (dir + "/a").c_str(), AT_FDCWD, (dir + "/b").c_str(), RENAME_EXCHANGE), 0);
  };
  auto nothing = [](const std::string&) {};
  auto remove = [](const std::string& dir) { ASSERT_EQ(::unlink((dir + "/a").c_str()), 0); };
  const Case cases[] = {
      {"killed before the exchange", {{SYS_renameat2, nothing}, {SYS_renameat2, nothing}}, true, "", "checked",
       "other", "new"},
      {"killed before the displaced file is removed",
       {{SYS_renameat2, nothing}, {SYS_renameat2, nothing}, {SYS_unlinkat, nothing}}, true, "", "new", "other",
       "checked"},
      {"killed before the exchange back", {{SYS_renameat2, nothing}, {SYS_renameat2, swap}, {SYS_renameat2, nothing}},
       true, "", "new", "checked", "other"},
      {"exchanged back", {{SYS_renameat2, nothing}, {SYS_renameat2, swap}}, false, kChanged, "other", "checked",
       std::nullopt},
      {"exchanged again before the exchange back",
       {{SYS_renameat2, nothing}, {SYS_renameat2, swap}, {SYS_renameat2, swap}}, false, kKept, "other", "new",
       "checked"},
      {"target gone before the exchange", {{SYS_renameat2, nothing}, {SYS_renameat2, remove}}, false, kChanged,
       std::nullopt, "other", std::nullopt},
      {"not stopped", {}, false, "", "new", "other", std::nullopt},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!executor_) start();
    const std::string dir = fmt::format("c{}", round++);
    make_dir(data(dir));
    write_file(data(dir + "/a"), "checked");
    write_file(data(dir + "/b"), "other");
    auto before = threads_of(executor_->pid());
    auto client = peer();
    auto revision = ok_value(client.scoped(stat_request(dir + "/a")))["revision"];
    ASSERT_EQ(ok_value(client.scoped(begin(dir + "/a", {{"IfRevision", revision}}))), nullptr);
    ASSERT_EQ(ok_value(client.scoped(write("new"))), nullptr);
    pid_t thread = new_thread(executor_->pid(), before);
    ASSERT_NE(thread, 0) << "the connection's thread";

    std::string reply_text;
    {
      ThreadStopper stopper(thread);
      ASSERT_TRUE(stopper.attached());
      client.send(json{{"generation", kGeneration}, {"request", "Commit"}});
      for (const auto& [call, act] : c.stops) {
        ASSERT_TRUE(stopper.run_to(call));
        act(data(dir));
      }
      if (c.kill) {
        stopper.kill(*executor_);
      } else {
        stopper.detach();
        auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        if (c.reply.empty()) {
          EXPECT_EQ(ok_value(*reply)["size"], 3);
        } else {
          reply_text = error_text(*reply);
          EXPECT_EQ(reply_text.substr(0, c.reply.size()), c.reply) << reply_text;
        }
      }
    }
    EXPECT_EQ(content(data(dir + "/a")), c.a);
    EXPECT_EQ(content(data(dir + "/b")), c.b);
    auto kept = cleanup_names();
    if (c.quarantined) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_file(data_->staging_dir() + "/" + kept[0]), *c.quarantined);
    } else {
      EXPECT_TRUE(kept.empty());
    }
    if (c.kill) {
      // The next start keeps what was left in quarantine and says so.
      start();
      executor_->signal(SIGTERM);
      ASSERT_EQ(executor_->wait(), 0);
      EXPECT_NE(executor_->error_output().find(fmt::format("保留无法确认的暂存项 {}：未完成的隔离移动\n", kept[0])),
                std::string::npos)
          << executor_->error_output();
      EXPECT_EQ(cleanup_names(), kept);
      executor_.reset();
    } else if (c.reply == kKept) {
      EXPECT_EQ(reply_text, fmt::format("{}{}，原位不能安全恢复：file identity or revision changed；file identity or "
                                        "revision changed", kKept, kept.at(0)));
    }
    for (const auto& name : kept) ::unlink((data_->staging_dir() + "/" + name).c_str());
    EXPECT_TRUE(staging_names().empty());
  }
}

// Another process removes the target and creates a new file under its name
// while the commit waits for the sync of the staged file, or stands before
// the exchange. The file system hands a freed inode number out again at
// once, so the new file would carry the checked file's device and inode
// numbers if the checked file's inode were freed in between.
TEST_F(CommitTest, AFileCreatedUnderTheTargetNameAfterTheCheckIsNeverReplaced) {
  start();
  struct Variant {
    const char* name;
    bool scoped;
    bool if_revision;
  };
  struct Window {
    const char* name;
    std::vector<long> stops;  // the outside step comes at the last one
  };
  const Variant variants[] = {{"IfRevision", false, true}, {"Replace", false, false}, {"IfRevision in a scope", true, true}};
  const Window windows[] = {{"during the sync", {SYS_fsync}}, {"before the exchange", {SYS_renameat2, SYS_renameat2}}};
  int round = 0;
  for (const auto& variant : variants) {
    for (const auto& window : windows) {
      SCOPED_TRACE(fmt::format("{}, {}", variant.name, window.name));
      const std::string dir = fmt::format("w{}", round++);
      auto before = threads_of(executor_->pid());
      auto client = variant.scoped ? scoped_peer(dir) : peer();
      // In a scope, the bound directory is the root of the request's path.
      const std::string path = variant.scoped ? "a" : dir + "/a";
      const std::string a = data(dir + "/a");
      if (!variant.scoped) make_dir(data(dir));
      write_file(a, "checked");
      auto revision = ok_value(client.scoped(stat_request(path)))["revision"];
      json mode = variant.if_revision ? json{{"IfRevision", revision}} : json("Replace");
      ASSERT_EQ(ok_value(client.scoped(begin(path, mode))), nullptr);
      ASSERT_EQ(ok_value(client.scoped(write("new"))), nullptr);
      pid_t thread = new_thread(executor_->pid(), before);
      ASSERT_NE(thread, 0) << "the connection's thread";
      {
        ThreadStopper stopper(thread);
        ASSERT_TRUE(stopper.attached());
        client.send(json{{"generation", kGeneration}, {"request", "Commit"}});
        for (long call : window.stops) ASSERT_TRUE(stopper.run_to(call));
        ASSERT_EQ(::unlink(a.c_str()), 0);
        write_file(a, "outside");
        stopper.detach();
        auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(error_text(*reply), kChanged);
      }
      EXPECT_EQ(content(a), "outside");
      EXPECT_TRUE(staging_names().empty());
    }
  }
}

}  // namespace
}  // namespace quillet::testing
