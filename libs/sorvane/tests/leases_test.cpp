// The lease state area: its directory and lock, the lease file and its
// records, and the conflict search.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "scratch.hpp"
#include "sorvane/leases.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;
using testing::write_file;

// Only for literals that parse, as the result is dereferenced without a check.
core::Uuid uuid(std::string_view text) { return *core::Uuid::parse(text); }

// Task A sorts before task B by its first byte, 11 against 22; the ordering tests below rely on
// this.
constexpr std::string_view kTaskA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kTaskB = "22222222-2222-4333-8444-555555555555";
constexpr std::string_view kInstance = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Leaves out `instance`. extra lands in the lease object after the scope, so it has to bring its
// own leading comma.
std::string lease_json(std::string_view task, std::string_view path, std::string_view extra = "") {
  return "{\"task\":\"" + std::string(task) + "\",\"scope\":{\"path\":\"" + std::string(path) +
         "\",\"leaf\":null,\"ancestry\":[]}" + std::string(extra) + "}";
}

// Uses lstat, so a symbolic link shows as a link. If the call fails, the zeroed struct yields 0,
// which is neither a directory nor a regular file.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

TEST(LeaseRecords, ReadObjectsArraysAndAnyUuidForm) {
  // The task is written without hyphens and must still equal the hyphenated constant.
  auto object = read_lease_text(R"({"task":"11111111222243338444555555555555","instance":null,)"
                                R"("scope":{"path":"/srv/games","leaf":"8:97:None","ancestry":["8:97:None","8:2:None"]}})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->task, uuid(kTaskA));
  EXPECT_FALSE(object->instance);
  EXPECT_EQ(object->scope.leaf, "8:97:None");
  EXPECT_EQ(object->scope.ancestry.size(), 2u);

  // In the array form values are matched by position: task, instance, scope, and inside the scope
  // path, leaf, ancestry. The ids are in braces and in upper case here.
  auto array = read_lease_text(R"(["{11111111-2222-4333-8444-555555555555}","AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",)"
                               R"(["/srv/games","8:97:None",["8:97:None","8:2:None"]]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->instance, uuid(kInstance));
  EXPECT_EQ(array->scope, object->scope);

  // Without `instance`: none.
  auto plain = read_lease_text(lease_json(kTaskA, "/srv"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->instance);
  EXPECT_FALSE(plain->scope.leaf);
}

TEST(LeaseRecords, RefuseUnknownAndMissingKeys) {
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // Keys are case-sensitive, so `Leaf` is unknown. The fourth input also omits `leaf`, yet the
  // complaint is about `task` alone, because an optional field may be absent.
  const Case cases[] = {
      {lease_json(kTaskA, "/srv", R"(,"comment":"x")"), "unknown field `comment`, expected one of `task`, `instance`, `scope`"},
      {R"({"task":"11111111-2222-4333-8444-555555555555","scope":{"path":"/srv","ancestry":[],"Leaf":null}})",
       "unknown field `Leaf`, expected one of `path`, `leaf`, `ancestry`"},
      {R"({"task":"11111111-2222-4333-8444-555555555555","scope":{"path":"/srv","leaf":null}})",
       "missing field `ancestry`"},
      {R"({"scope":{"path":"/srv","ancestry":[]}})", "missing field `task`"},
      {R"({"task":"not-a-uuid","scope":{"path":"/srv","ancestry":[]}})", "UUID parsing failed"},
  };
  for (const Case& c : cases) {
    auto read = read_lease_text(c.text);
    ASSERT_FALSE(read) << c.text;
    // Only the start is compared, so text that follows the expected prefix does not matter.
    EXPECT_TRUE(read.error().starts_with(c.error_prefix)) << read.error();
  }
}

TEST(LeaseRecords, ScopeFromAParsedValueAndWrittenBack) {
  core::json::Value value = {{"path", "/srv/games"}, {"leaf", nullptr}, {"ancestry", {"1:2:None"}}};
  auto scope = read_scope_value(value);
  ASSERT_TRUE(scope) << scope.error();
  auto text = serialize_scope(*scope);
  ASSERT_TRUE(text);
  // An empty leaf is written as null rather than left out, and the keys keep the order of the
  // record description.
  EXPECT_EQ(*text, R"({"path":"/srv/games","leaf":null,"ancestry":["1:2:None"]})");
  EXPECT_EQ(read_scope_text(*text), *scope);

  Scope broken = *scope;
  // The byte 0xff occurs in no valid UTF-8 text.
  broken.path = "/srv/\xff";
  auto refused = serialize_scope(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kInvalidUtf8Path);
}

TEST(LeaseRecords, LeaseFileKeepsTheLaterOfTwoEqualKeysAndOrdersByTaskBytes) {
  // The same task written in two text forms: the later entry wins.
  auto leases = read_lease_file_text("{\"" + std::string(kTaskB) + "\":" + lease_json(kTaskB, "/b") + ",\"" +
                                     std::string(kTaskA) + "\":" + lease_json(kTaskA, "/first") +
                                     ",\"11111111222243338444555555555555\":" + lease_json(kTaskA, "/second") + "}  \n");
  // The blanks and the newline after the closing brace are accepted as well.
  ASSERT_TRUE(leases) << leases.error();
  // Three entries in the text, but only two distinct ids.
  ASSERT_EQ(leases->size(), 2u);
  // Task B comes first in the text, so finding A at the front shows the order of the map, not that
  // of the file.
  EXPECT_EQ(leases->begin()->first, uuid(kTaskA));
  EXPECT_EQ(leases->begin()->second.scope.path, "/second");
  EXPECT_EQ(find_lease_by_task(*leases, uuid(kTaskB))->scope.path, "/b");
  EXPECT_EQ(find_lease_by_task(*leases, uuid(kInstance)), nullptr);
}

// googletest builds a new fixture object for each test, so each one starts with its own scratch
// directory. The tests pass dir itself to the lock call, which adds the subdirectory on its own.
class LeaseState : public ::testing::Test {
 protected:
  // Has to match kStateDirName; otherwise files placed here would not be found by the lock call.
  fs::path area() const { return dir / "sorvane"; }
  void put_leases(std::string_view text) {
    // With the directory already present, the lock call goes through its EEXIST branch.
    fs::create_directories(area());
    write_file(area() / "leases.json", text);
  }
  Scratch dir;
};

TEST_F(LeaseState, FirstLockMakesTheDirectoryAndLockFileAndFindsNoLeases) {
  auto held = lock_maintenance_leases(dir.path());
  ASSERT_TRUE(held) << held.error().full_text();
  EXPECT_TRUE(held->leases().empty());
  EXPECT_TRUE(S_ISDIR(mode_of(area())));
  // A usual umask clears only group and other bits, so the requested 0700 arrives unchanged.
  EXPECT_EQ(mode_of(area()) & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(mode_of(area() / "operations.lock")));
  EXPECT_EQ(fs::file_size(area() / "operations.lock"), 0u);
  // Locking does not create a lease file; its absence reads as an empty map.
  EXPECT_FALSE(fs::exists(area() / "leases.json"));
}

TEST_F(LeaseState, RefusesWhatIsNotARealDirectoryOrRegularFile) {
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", area());
  // The link leads to a real directory, but mkdir reports EEXIST and the lstat that follows sees
  // the link itself.
  auto linked = lock_maintenance_leases(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, kDirNotDirectory);
  fs::remove(area());

  fs::create_directory(area());
  write_file(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", area() / "leases.json");
  // The target holds a valid empty map, so the link is the only reason for the refusal.
  auto link_file = lock_maintenance_leases(dir.path());
  ASSERT_FALSE(link_file);
  EXPECT_EQ(link_file.error().message, kStateFileNotRegular);
  fs::remove(area() / "leases.json");

  // The previous call took the lock before it looked at the lease file and so created this one; it
  // makes way for a directory of the same name.
  fs::remove(area() / "operations.lock");
  fs::create_directory(area() / "operations.lock");
  auto lock_dir = lock_maintenance_leases(dir.path());
  ASSERT_FALSE(lock_dir);
  EXPECT_EQ(lock_dir.error().message, kStateFileNotRegular);

  // A missing node state directory cannot take the area.
  auto missing = lock_maintenance_leases(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kCreateDirFailed);
  // The cause holds the system's description of the failed mkdir, which does not create missing
  // parents.
  EXPECT_TRUE(missing.error().cause);
}

TEST_F(LeaseState, LeaseFileContentRules) {
  const std::string lease_a = lease_json(kTaskA, "/srv/games");
  // A valid file with one lease, which the first two cases pad with spaces. JSON allows the
  // blanks, so size alone separates those cases.
  const std::string one = "{\"" + std::string(kTaskA) + "\":" + lease_a + "}";
  struct Case {
    std::string what;
    std::string text;
    std::string_view error;  // empty: read
  };
  // The first text is exactly kLeaseFileLimit bytes long and is read; the second has one byte more
  // and is refused before parsing. An empty file is unparsable, unlike an absent one. In the nil
  // case key and task agree, so only the nil check can refuse it.
  const Case cases[] = {
      {"exactly 1 MiB", one + std::string(kLeaseFileLimit - one.size(), ' '), ""},
      {"one byte more", one + std::string(kLeaseFileLimit + 1 - one.size(), ' '), kLeaseFileTooLarge},
      {"empty", "", kLeaseFileUnparsable},
      {"malformed", "{\"" + std::string(kTaskA) + "\":", kLeaseFileUnparsable},
      {"not an object", "[]", kLeaseFileUnparsable},
      {"an extra key in a lease", "{\"" + std::string(kTaskA) + "\":" + lease_json(kTaskA, "/x", R"(,"note":1)") + "}",
       kLeaseFileUnparsable},
      {"a key that differs from its task", "{\"" + std::string(kTaskB) + "\":" + lease_a + "}", kLeaseTaskMismatch},
      {"the nil key", "{\"00000000-0000-0000-0000-000000000000\":" +
                          lease_json("00000000-0000-0000-0000-000000000000", "/x") + "}",
       kLeaseTaskMismatch},
  };
  for (const Case& c : cases) {
    put_leases(c.text);
    {
      // held ends with this block. Were it still alive at the probe below, a successful case would
      // block the probe with its own lock.
      auto held = lock_maintenance_leases(dir.path());
      if (c.error.empty()) {
        ASSERT_TRUE(held) << c.what << ": " << held.error().full_text();
        ASSERT_EQ(held->leases().size(), 1u) << c.what;
      } else {
        ASSERT_FALSE(held) << c.what;
        EXPECT_EQ(held.error().message, c.error) << c.what;
      }
    }
    // Whatever happened, the lock is free again.
    core::UniqueFd lock(::open((area() / "operations.lock").c_str(), O_RDWR));
    // LOCK_NB makes a lock left behind show up as a failure instead of a hang. The probe's own
    // lock goes when its descriptor closes at the end of the round.
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << c.what;
  }
}

TEST_F(LeaseState, AMismatchedLeaseRefusesEvenAReaderThatDoesNotCareAboutIt) {
  // The entry for A is sound, while the one under B names task A. The sound entry does not save
  // the file.
  put_leases("{\"" + std::string(kTaskA) + "\":" + lease_json(kTaskA, "/a") + ",\"" + std::string(kTaskB) +
             "\":" + lease_json(kTaskA, "/b") + "}");
  auto held = lock_maintenance_leases(dir.path());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, kLeaseTaskMismatch);
}

// Another process holds the lock for `hold`; the lock is then tried here.
Result<HeldLeases> lock_while_held_for(const fs::path& state_dir, std::chrono::milliseconds hold) {
  fs::create_directories(state_dir / "sorvane");
  // The child opens the lock file without O_CREAT, so it must exist before the fork.
  write_file(state_dir / "sorvane" / "operations.lock", "");
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((state_dir / "sorvane" / "operations.lock").c_str(), O_RDWR);
    // The child reports only after its flock call has returned, so the parent cannot get to the
    // lock first.
    const char verdict = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &verdict, 1);
    // The lock goes when the process ends and its descriptor closes. _exit skips destructors, so
    // the child does not clean up the scratch directory it shares with the parent.
    std::this_thread::sleep_for(hold);
    ::_exit(0);
  }
  char verdict = 0;
  // Blocks until the child has reported; without a confirmed lock the timing would mean nothing.
  if (::read(ready[0], &verdict, 1) != 1 || verdict != 'y') std::abort();
  auto held = lock_maintenance_leases(state_dir);
  // Reaps the child, so no holder is left over when the helper runs again on the same directory.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  return held;
}

TEST_F(LeaseState, WaitsAboutAQuarterSecondForTheLock) {
  const auto start = std::chrono::steady_clock::now();
  // A hold of 300 ms outlasts the 250 ms wait.
  auto refused = lock_while_held_for(dir.path(), std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kLockBusy);
  EXPECT_GE(waited, std::chrono::milliseconds(250));

  // The lock comes free after 100 ms, well inside the wait, and one of the 5 ms retries picks it
  // up.
  auto taken = lock_while_held_for(dir.path(), std::chrono::milliseconds(100));
  EXPECT_TRUE(taken) << taken.error().full_text();
}

TEST_F(LeaseState, TwoHoldersInOneProcessExcludeEachOther) {
  auto first = lock_maintenance_leases(dir.path());
  ASSERT_TRUE(first);
  // Each call opens the lock file anew, and flock treats the two open descriptions as rivals even
  // in one process. first has to stay alive here, and this call uses up its full wait.
  auto second = lock_maintenance_leases(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kLockBusy);
}

TEST(LeaseConflicts, ReportTheFirstLeaseInTaskOrder) {
  LeaseMap leases;
  const Scope games{"/srv/games", std::nullopt, {}};
  // B is inserted first and both leases cover the same path, so the A in the message can only come
  // from the map order.
  leases[uuid(kTaskB)] = Lease{uuid(kTaskB), std::nullopt, games};
  leases[uuid(kTaskA)] = Lease{uuid(kTaskA), std::nullopt, games};
  // Lies below the leased path. No identities are given, so the path rule alone produces the hit.
  const Scope mount{"/srv/games/a", std::nullopt, {}};
  auto conflict = find_conflicting_lease(leases, std::nullopt, std::span(&mount, 1));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message, "实例或目录与维护任务 " + std::string(kTaskA) + " 重叠；请先核对原任务");

  // A lease naming the instance matches whatever the scopes.
  LeaseMap named;
  named[uuid(kTaskB)] = Lease{uuid(kTaskB), uuid(kInstance), Scope{"/elsewhere", std::nullopt, {}}};
  // An error result means a conflict was found. The instance is enough, even with an empty list of
  // scopes.
  EXPECT_FALSE(find_conflicting_lease(named, uuid(kInstance), {}));
  // Without an instance only the scopes count, and "/elsewhere" does not overlap "/srv/games/a".
  EXPECT_TRUE(find_conflicting_lease(named, std::nullopt, std::span(&mount, 1)));
  EXPECT_TRUE(find_conflicting_lease({}, uuid(kInstance), std::span(&mount, 1)));
}

}  // namespace
}  // namespace sorvane
