// Deleting a directory by its identity, outside and inside an instance
// scope, while other processes write to the tree, against the running
// executor: a directory that holds anything stays where it is.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "files_fixture.hpp"
#include "stopper.hpp"

namespace quillet::testing {
namespace {

const std::string kNotEmpty = "DirectoryNotEmpty: Directory not empty (os error 39)";
const std::string kKept = "ConnectionAborted: 保留隔离对象 ";

class DeleteTest : public FilesTest {
 protected:
  std::optional<ino_t> inode(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
  }
};

TEST_F(DeleteTest, ADirectoryThatHoldsAnEntryIsNeverMoved) {
  start();
  // What the test does to the directory when the executor enters a system
  // call; `path` is the directory as the test sees it.
  using Act = std::function<void(const std::string& path)>;
  Act fill = [this](const std::string& path) { write_file(path + "/late", "late"); };
  Act take = [this](const std::string& path) { make_dir(path); };
  struct Case {
    const char* name;
    bool filled;  // holds a file from the start
    bool racer;   // an outside loop keeps trying to create a directory under its name
    std::vector<std::pair<long, Act>> stops;
    int rounds;
    std::string reply;  // empty: deleted
    bool kept;          // the directory stays in quarantine, another one under its name
  };
  const Case cases[] = {
      {"empty", false, false, {}, 1, "", false},
      {"holding a file", true, false, {}, 1, kNotEmpty, false},
      {"holding a file, its name raced for", true, true, {}, 20, kNotEmpty, false},
      // An entry made after the look: the directory goes back, or stays in
      // quarantine when its name was taken meanwhile.
      {"filled before the move", false, false, {{SYS_renameat2, fill}}, 1, kNotEmpty, false},
      {"filled before the move, its name taken before the removal",
       false,
       false,
       {{SYS_renameat2, fill}, {SYS_unlinkat, take}},
       1,
       kKept,
       true},
  };
  int serial = 0;
  for (bool scoped : {false, true}) {
    for (const auto& c : cases) {
      for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE(fmt::format("{}{}, round {}", c.name, scoped ? " in a scope" : "", round));
        const std::string top = fmt::format("t{}", serial++);
        auto before = threads_of(executor_->pid());
        auto client = scoped ? scoped_peer(top) : peer();
        if (!scoped) make_dir(data(top));
        const std::string request = scoped ? "d" : top + "/d";
        const std::string path = data(top + "/d");
        make_dir(path);
        if (c.filled) write_file(path + "/f", "content");
        auto entry = ok_value(client.scoped(stat_request(request)));
        ino_t checked = *inode(path);
        pid_t thread = new_thread(executor_->pid(), before);
        ASSERT_NE(thread, 0) << "the connection's thread";

        std::atomic<bool> stop{false};
        std::atomic<bool> took{false};
        std::thread racer;
        if (c.racer) {
          racer = std::thread([&] {
            while (!stop) {
              if (::mkdir(path.c_str(), 0755) == 0) {
                took = true;
                return;
              }
            }
          });
        }
        json request_body{{"Delete", {{"path", request}, {"directory", true}, {"expected", entry["identity"]}}}};
        std::optional<json> reply;
        if (c.stops.empty()) {
          reply = client.scoped(request_body);
        } else {
          ThreadStopper stopper(thread);
          ASSERT_TRUE(stopper.attached());
          client.send(json{{"generation", kGeneration}, {"request", request_body}});
          for (const auto& [call, act] : c.stops) {
            ASSERT_TRUE(stopper.run_to(call));
            act(path);
          }
          stopper.detach();
          reply = client.receive();
        }
        stop = true;
        if (racer.joinable()) racer.join();
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(took) << "the directory's name was free for another";

        auto kept = cleanup_names();
        if (c.reply.empty()) {
          EXPECT_EQ(ok_value(*reply), nullptr);
          EXPECT_FALSE(inode(path).has_value());
          EXPECT_TRUE(kept.empty());
        } else if (!c.kept) {
          EXPECT_EQ(error_text(*reply), c.reply);
          EXPECT_EQ(inode(path), checked);
          if (c.filled) {
            EXPECT_EQ(read_file(path + "/f"), "content");
            // Not even moved and back: a rename changes the revision.
            EXPECT_EQ(ok_value(client.scoped(stat_request(request)))["revision"], entry["revision"]);
          } else {
            EXPECT_EQ(read_file(path + "/late"), "late");
          }
          EXPECT_TRUE(kept.empty());
        } else {
          ASSERT_EQ(kept.size(), 1u);
          EXPECT_EQ(error_text(*reply), fmt::format("{}{}，原位不能安全恢复：Directory not empty (os error 39)；File "
                                                    "exists (os error 17)", c.reply, kept[0]));
          EXPECT_NE(inode(path), checked);
          const std::string quarantined = data_->staging_dir() + "/" + kept[0];
          EXPECT_EQ(inode(quarantined), checked);
          EXPECT_EQ(read_file(quarantined + "/late"), "late");
        }
        // Each round starts with an empty staging directory.
        for (const auto& name : kept) std::filesystem::remove_all(data_->staging_dir() + "/" + name);
        EXPECT_TRUE(staging_names().empty());
      }
    }
  }
}

}  // namespace
}  // namespace quillet::testing
