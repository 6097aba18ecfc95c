// The state store: data directories, the operations lock, load and save
// with their limits, and crash safety of the save.
#include "vantreel/state/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "vantreel_testing/temp_dir.hpp"

namespace vantreel {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Uses EXPECT because gtest's fatal assertions work only in functions that return void.
StatePaths prepared(const TempDir& dir) {
  auto paths = prepare_private_dirs(dir.path());
  EXPECT_TRUE(paths) << paths.error().full_text();
  return *paths;
}

// A ledger whose compact text is exactly `size` bytes (at least 90).
Data ledger_of_size(std::size_t size) {
  Data d;
  d.last_autostart_boot_id = "";
  // The empty boot id is set first so that its key and quotes are already counted in the base.
  // Each 'b' needs no escape in JSON and adds exactly one byte. A size below the base would wrap
  // the unsigned subtraction.
  const std::size_t base = serialize_state(d)->size();
  d.last_autostart_boot_id = std::string(size - base, 'b');
  return d;
}

TEST(Store, PrepareMakesTheDataAndTerminalDirectories) {
  TempDir dir;
  auto paths = prepare_private_dirs(dir.path());
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->data_dir, dir / "vantreel-data");
  EXPECT_EQ(paths->terminal_dir, dir / "vantreel-data" / "terminal");
  EXPECT_EQ(mode_of(paths->data_dir), 0700u);
  EXPECT_EQ(mode_of(paths->terminal_dir), 0700u);
  // A second start checks them again.
  EXPECT_TRUE(prepare_private_dirs(dir.path()));
}

// Each case gets a fresh directory, since what one case makes would be found by the next. The
// message must name the entry that was refused, so the terminal case expects the longer path.
TEST(Store, PrepareRefusals) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& state_dir);
    const char* suffix;  // the path in the message, under the state directory
    const char* prefix;
  };
  // Modes that matter are set with chmod after mkdir, because mkdir's mode is cut by the umask:
  // under 077 a requested 0750 would become 0700 and the case would test nothing.
  const Case cases[] = {
      {"data dir 0750",
       [](const fs::path& s) {
         ::mkdir((s / "vantreel-data").c_str(), 0700);
         ::chmod((s / "vantreel-data").c_str(), 0750);
       },
       "/vantreel-data", "Docker 私有目录类型或权限不正确："},
      // Checked before the terminal directory is tried inside it.
      {"data dir a regular file",
       [](const fs::path& s) { ::close(::open((s / "vantreel-data").c_str(), O_WRONLY | O_CREAT, 0600)); },
       "/vantreel-data", "Docker 私有目录类型或权限不正确："},
      {"data dir a symlink to a good directory",
       [](const fs::path& s) {
         ::mkdir((s / "real").c_str(), 0700);
         ::symlink((s / "real").c_str(), (s / "vantreel-data").c_str());
       },
       "/vantreel-data", "Docker 私有目录类型或权限不正确："},
      {"terminal dir 0755",
       [](const fs::path& s) {
         ::mkdir((s / "vantreel-data").c_str(), 0700);
         ::mkdir((s / "vantreel-data" / "terminal").c_str(), 0700);
         ::chmod((s / "vantreel-data" / "terminal").c_str(), 0755);
       },
       "/vantreel-data/terminal", "Docker 私有目录类型或权限不正确："},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir.path());
    auto r = prepare_private_dirs(dir.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.prefix + dir.path().string() + c.suffix) << c.name;
  }
  TempDir dir;
  // The state directory itself is not created on the way: with "missing" absent, making the data
  // directory inside it fails, and the message names that data directory, not its parent.
  auto missing = prepare_private_dirs(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法创建私有目录 " + (dir / "missing" / "vantreel-data").string());
}

// A lock that belongs to the process as a whole, as a POSIX record lock does, would let the second
// call through; this one must refuse it, and at once instead of waiting. The inner scope ends the
// first holder's life, which is what releases the lock.
TEST(Store, LockExcludesASecondHolderInTheSameProcess) {
  TempDir dir;
  const auto paths = prepared(dir);
  {
    auto first = acquire_operations_lock(paths);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(mode_of(paths.data_dir / "operations.lock"), 0600u);
    auto second = acquire_operations_lock(paths);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ActionError::unavailable("容器插件正在核对另一项操作，请稍后查询"));
  }
  EXPECT_TRUE(acquire_operations_lock(paths));
  // The lock file stays behind, empty, after a release. Exclusion comes from the lock held on it,
  // not from the file's presence or text.
  EXPECT_EQ(read_file(paths.data_dir / "operations.lock"), "");
}

TEST(Store, LockHeldByAnotherProcess) {
  TempDir dir;
  const auto paths = prepared(dir);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child takes the lock, reports 'y' or 'n' through the pipe and then sleeps until it is
  // killed. The parent's read makes it wait for that report, so its own attempt cannot come before
  // the child's.
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = acquire_operations_lock(paths);
    const char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = acquire_operations_lock(paths);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the child has been killed and reaped, so that a failure here does not leave
  // a sleeping process holding the lock.
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ActionError::unavailable("容器插件正在核对另一项操作，请稍后查询"));
  // SIGKILL lets the child run no cleanup, so the lock must be freed by the kernel when the
  // process ends.
  EXPECT_TRUE(acquire_operations_lock(paths));
}

TEST(Store, LockFileMustBePrivate) {
  TempDir dir;
  const auto paths = prepared(dir);
  // The file exists before the first acquire, with read permission for group and others. It is
  // refused even though nobody holds the lock.
  write_file(paths.data_dir / "operations.lock", "", 0644);
  auto r = acquire_operations_lock(paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ActionError::internal("Docker 私有持久文件类型或权限不正确"));
}

TEST(Store, AbsentStateIsTheEmptyLedgerAndNothingIsWritten) {
  TempDir dir;
  const auto paths = prepared(dir);
  auto d = load_state(paths.data_dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Data{});
  auto shared = load_state_snapshot(paths.data_dir);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, Data{});
  // Neither kind of read creates the file; the first save does.
  EXPECT_FALSE(fs::exists(paths.data_dir / "state.json"));
  auto lock = acquire_operations_lock(paths);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(save_state(*lock, *d));
  EXPECT_EQ(mode_of(paths.data_dir / "state.json"), 0600u);
  // An unset engine is written as null, while an unset boot id leaves out its key altogether.
  EXPECT_EQ(read_file(paths.data_dir / "state.json"),
            R"({"version":1,"engine":null,"retiring":false,"instances":{},"operations":{}})");
  auto again = load_state(paths.data_dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *d);
}

TEST(Store, LoadRefusals) {
  // The engine key is absent here, and the read limit test loads this same text, so the cases that
  // reuse it as it stands are refused for the file's type, mode or link count and not for its
  // content.
  const std::string good = R"({"version":1,"retiring":false,"instances":{},"operations":{}})";
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    ActionErrorKind kind;
    std::string message;  // "{path}" is replaced by the state file's path
  };
  const Case cases[] = {
      {"symlink to a valid ledger",
       [&](const fs::path& f) {
         write_file(f.parent_path() / "real.json", good);
         ::symlink((f.parent_path() / "real.json").c_str(), f.c_str());
       },
       ActionErrorKind::Internal, "无法读取 {path}"},
      {"mode 0640", [&](const fs::path& f) { write_file(f, good, 0640); }, ActionErrorKind::Internal,
       "无法读取 {path}"},
      {"second hard link",
       [&](const fs::path& f) {
         write_file(f, good);
         ::link(f.c_str(), (f.parent_path() / "copy").c_str());
       },
       ActionErrorKind::Internal, "无法读取 {path}"},
      {"not JSON", [](const fs::path& f) { write_file(f, "{"); }, ActionErrorKind::Internal, "无法解析 {path}"},
      {"empty", [](const fs::path& f) { write_file(f, ""); }, ActionErrorKind::Internal, "无法解析 {path}"},
      {"two values", [&](const fs::path& f) { write_file(f, good + good); }, ActionErrorKind::Internal,
       "无法解析 {path}"},
      {"version 2", [](const fs::path& f) { write_file(f, R"({"version":2,"retiring":false,"instances":{},"operations":{}})"); },
       ActionErrorKind::Unavailable, "Docker 插件持久状态版本不兼容"},
      {"version 0", [](const fs::path& f) { write_file(f, R"({"version":0,"retiring":false,"instances":{},"operations":{}})"); },
       ActionErrorKind::Unavailable, "Docker 插件持久状态版本不兼容"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto paths = prepared(dir);
    const auto file = paths.data_dir / "state.json";
    c.make(file);
    // symlink_status looks at the link itself, while read_file goes through it, so for the symlink
    // case this is the text of real.json. Comparing it afterwards shows that a refusal neither
    // repairs nor rewrites anything.
    const std::string before = fs::exists(fs::symlink_status(file)) ? read_file(file) : "";
    std::string message = c.message;
    // Six is the length of "{path}". The version messages have no placeholder and stay as they
    // are.
    if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, file.string());
    auto r = load_state(paths.data_dir);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), (ActionError{c.kind, message})) << c.name;
    // The snapshot read refuses the same way.
    auto shared = load_state_snapshot(paths.data_dir);
    ASSERT_FALSE(shared) << c.name;
    EXPECT_EQ(shared.error(), (ActionError{c.kind, message})) << c.name << " (shared)";
    EXPECT_EQ(read_file(file), before) << c.name << ": left as it is";
  }
}

TEST(Store, ReadLimitAtTheByte) {
  TempDir dir;
  const auto paths = prepared(dir);
  const auto file = paths.data_dir / "state.json";
  const std::string ledger = R"({"version":1,"retiring":false,"instances":{},"operations":{}})";
  // JSON allows white space after the value, so the padding keeps the text valid and the size
  // alone decides. At 33,554,432 bytes (32 × 1,048,576) it loads; one more space and it is
  // refused.
  std::string text = ledger + std::string(kStateReadLimit - ledger.size(), ' ');
  ASSERT_EQ(text.size(), 33'554'432u);
  write_file(file, text);
  EXPECT_TRUE(load_state(paths.data_dir));
  EXPECT_TRUE(load_state_snapshot(paths.data_dir));
  write_file(file, text + " ");
  auto over = load_state(paths.data_dir);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ActionError::internal("Docker 持久状态文件超出上限"));
  auto shared = load_state_snapshot(paths.data_dir);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), ActionError::internal("Docker 持久状态文件超出上限"));
}

TEST(Store, WriteLimitKeepsThePreviousFile) {
  TempDir dir;
  const auto paths = prepared(dir);
  auto lock = acquire_operations_lock(paths);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(save_state(*lock, Data{}));
  const std::string before = read_file(paths.data_dir / "state.json");
  const Data at_limit = ledger_of_size(kStateWriteLimit);
  EXPECT_TRUE(save_state(*lock, at_limit));
  EXPECT_EQ(fs::file_size(paths.data_dir / "state.json"), kStateWriteLimit);
  // Puts the small ledger back after the save at the limit, so that the last comparison with the
  // earlier text shows the refused save left the file alone.
  ASSERT_TRUE(save_state(*lock, Data{}));
  auto over = save_state(*lock, ledger_of_size(kStateWriteLimit + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ActionError::internal("Docker 持久状态超过容量上限"));
  EXPECT_EQ(read_file(paths.data_dir / "state.json"), before);
}

TEST(Store, AdmissionLimitAtTheByte) {
  // The literal pins the constant: 27 × 1,048,576 bytes. The limit is inclusive, so a ledger of
  // exactly that length fits and one byte more does not.
  EXPECT_EQ(serialize_state(ledger_of_size(kAdmissionLimit))->size(), 28'311'552u);
  EXPECT_EQ(state_fits_admission_limit(ledger_of_size(kAdmissionLimit)), true);
  EXPECT_EQ(state_fits_admission_limit(ledger_of_size(kAdmissionLimit + 1)), false);
}

// Taking an operation's bytes off the text's length gives the length of the
// ledger without it, down to the last one, keys with escapes included.
TEST(Store, AnOperationsTextSizeIsWhatItsRemovalTakesOff) {
  // The three operations cover a successful outcome, a running phase and a failed outcome. The
  // second key has 14 characters, of which the quote and the backslash are escaped, so it takes 16
  // bytes between its quotes; counting the raw key would come out two short.
  Data data;
  const core::Uuid id = core::Uuid::v4();
  core::json::Value receipt = core::json::Value::object();
  receipt["deleted"] = true;
  data.operations["plain"] = Operation{id, "d", std::nullopt, Outcome(receipt)};
  data.operations["quote\"and\\back"] = Operation{id, "d", Phase(PhaseCreating{}), std::nullopt};
  data.operations["\u00e9t\u00e9"] = Operation{id, "d", std::nullopt, Outcome(ActionError::unavailable("x"))};
  std::size_t size = state_text_size(data).value();
  while (!data.operations.empty()) {
    // A copy of the key, because the erase destroys the entry that owns it and the name is still
    // needed for the message.
    const std::string task = data.operations.begin()->first;
    // Measured while the operation is still in the ledger, since its share depends on its
    // neighbours: three entries have two commas between them, so the first two removals each take
    // one off and the last takes none.
    size -= operation_text_size(data, task);
    data.operations.erase(task);
    EXPECT_EQ(size, state_text_size(data).value()) << task;
  }
}

TEST(Store, SaveFailureText) {
  TempDir dir;
  const auto paths = prepared(dir);
  auto lock = acquire_operations_lock(paths);
  ASSERT_TRUE(lock);
  // A directory in place of state.json: the rename fails.
  ::mkdir((paths.data_dir / "state.json").c_str(), 0700);
  // A rename cannot put a regular file in place of a directory, and the entry inside also keeps
  // the directory from being removed as empty.
  write_file(paths.data_dir / "state.json" / "x", "");
  auto r = save_state(*lock, Data{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ActionError::internal("无法保存 Docker 持久状态 " + (paths.data_dir / "state.json").string()));
  Data bad;
  // The byte 0xfe occurs in no valid UTF-8 text, so the ledger cannot be serialized. That error
  // comes back with its own text, without the "cannot save" message and path used above.
  bad.engine = EngineBinding{"/run/\xfe", "id"};
  EXPECT_EQ(save_state(*lock, bad).error(), ActionError::internal("path contains invalid UTF-8 characters"));
}

// A writer killed between any two of its system calls leaves the old or the
// new state.json, never a torn or empty one.
TEST(Store, SaveSurvivesAKillAtAnyPoint) {
  TempDir dir;
  const auto paths = prepared(dir);
  const Data small = ledger_of_size(200);
  // 3 << 20 is 3,145,728 bytes, against 200 for the small ledger. The big text makes a save last
  // long enough for a kill to land inside it, and the two lengths make a torn file easy to tell
  // from either.
  const Data large = ledger_of_size(3 << 20);
  {
    // The scope gives the lock back before the first fork; otherwise each child would find it
    // taken and exit with 2.
    auto lock = acquire_operations_lock(paths);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(save_state(*lock, small));
  }
  const std::string small_text = *serialize_state(small);
  const std::string large_text = *serialize_state(large);
  // The fixed seed repeats the same delays of 0 to 20 ms on each run, though where in a save the
  // kill lands still depends on scheduling.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 60; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      auto lock = acquire_operations_lock(paths);
      // The exit codes tell the failures apart: 2 when the lock was not free, for instance still
      // held after the previous round's kill, and 3 when a save failed.
      if (!lock) ::_exit(2);
      (void)!::write(ready[1], "x", 1);
      for (int i = 0;; ++i) {
        // Even turns write the large ledger and odd turns the small one, so nearly every save
        // changes the content and a kill falls between two different texts.
        if (!save_state(*lock, i % 2 ? small : large)) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char c;
    // Waits until the child holds the lock. The parent has closed its own write end, so a child
    // that exits early gives end of file, and the assertion fails instead of the read blocking.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only a child ended by a signal counts; one that left through exit code 2 or 3 fails the
    // round here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
    const std::string text = read_file(paths.data_dir / "state.json");
    ASSERT_TRUE(text == small_text || text == large_text) << "round " << round << ": " << text.size() << " bytes";
    // Beyond the bytes, the file must pass the load's own checks of type, mode and links. Later
    // rounds save into the directory just as the kill left it.
    auto d = load_state(paths.data_dir);
    ASSERT_TRUE(d) << "round " << round << ": " << d.error().message;
  }
}

}  // namespace
}  // namespace vantreel
