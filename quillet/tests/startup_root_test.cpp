// Start-up of the real executor: argument and activation refusals, the
// /data checks, and the confinement visible from outside once it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quillet::testing {
namespace {

// Refusal tests compare the whole captured output with this prefix, one message and a newline, so
// a second line or stray text also fails them.
const std::string kLinePrefix = "文件执行器启动失败：";

// Gives each test its own scratch data and a listening Unix socket, but starts nothing. The tests
// launch the executor themselves because each one needs different arguments, sockets or descriptor
// settings.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data must exist first, because the listener puts its socket in the work directory that
    // the data object provides.
    data_.emplace();
    listener_.emplace(make_unix_listener(data_->work_dir()));
  }
  void TearDown() override {
    // Released in the reverse order, so the listener goes while the directory it was made in is
    // still owned by data_.
    listener_.reset();
    data_.reset();
  }
  // Builds launch options that a healthy start would accept if args are good. The descriptor is
  // borrowed from listener_, so the options must be used before TearDown, and the fields not set
  // here keep their defaults.
  LaunchOptions activated(std::vector<std::string> args) {
    LaunchOptions options;
    options.root_dir = data_->root_dir();
    options.args = std::move(args);
    options.activation_fd = listener_->fd;
    return options;
  }
  std::vector<std::string> args() { return default_arguments(*data_); }

  std::optional<ScratchData> data_;
  std::optional<Listener> listener_;
};

// One bad argument list. edit receives a copy of the default arguments and returns the list to
// launch with; message leaves out the common prefix and the newline.
struct ArgumentCase {
  const char* name;
  std::function<std::vector<std::string>(std::vector<std::string>)> edit;
  const char* message;
};

TEST_F(StartupTest, ArgumentRefusalsComeBeforeActivation) {
  // Makes an edit that changes a single key. A nullopt value drops the pair, which is how the
  // seven-pair case is built. The key pointer is kept as it is, so it must be a string literal or
  // something that lives as long.
  auto set = [](const char* key, std::optional<std::string> value) {
    return [key, value](std::vector<std::string> a) { return with_argument(std::move(a), key, value); };
  };
  // The cases also fix which check wins. A repeated --root is reported although the other keys are
  // missing, and a wrong number of pairs gets the /data message, while eight pairs with one
  // unknown key give the missing-argument one. Numbers fail in two stages: 4294967296 is 2^32,
  // which parses but does not fit an account id, and 18446744073709551616 is 2^64, which does not
  // parse at all.
  const ArgumentCase cases[] = {
      {"odd count", [](auto a) { a.pop_back(); return a; }, "missing startup argument value"},
      {"root twice, others missing",
       [](auto) { return std::vector<std::string>{"--root", "/data", "--root", "/data"}; },
       "duplicate startup argument"},
      {"seven pairs", set("--root-ino", std::nullopt), "executor requires the dedicated /data mount"},
      {"nine pairs", set("--extra", "1"), "executor requires the dedicated /data mount"},
      {"unknown key among eight",
       [](auto a) { a = with_argument(std::move(a), "--run-gid", std::nullopt); return with_argument(a, "--run-group", "1"); },
       "missing required startup argument"},
      {"root with slash", set("--root", "/data/"), "executor requires the dedicated /data mount"},
      {"bad generation", set("--generation", "0f6c2d4e-8a1b-4c3d-9e5f-7a8b9c0d1e2"), "invalid generation"},
      {"staging with hyphens", set("--staging", ".zelk-file-staging-0f6c2d4e-8a1b-4c3d-9e5f-7a8b9c0d1e2f"),
       "invalid generation staging name"},
      {"staging upper case", set("--staging", ".zelk-file-staging-0F6C2D4E8A1B4C3D9E5F7A8B9C0D1E2F"),
       "invalid generation staging name"},
      {"negative uid", set("--run-uid", "-1"), "invalid numeric startup argument"},
      {"empty uid", set("--run-uid", ""), "invalid numeric startup argument"},
      {"uid above 32 bits", set("--run-gid", "4294967296"), "invalid account identity"},
      {"uid above 64 bits", set("--peer-uid", "18446744073709551616"), "invalid numeric startup argument"},
      {"run uid 0", set("--run-uid", "0"), "invalid executor and caller account separation"},
      {"run gid 0", set("--run-gid", "0"), "invalid executor and caller account separation"},
      {"peer is the executor", set("--peer-uid", std::to_string(kRunUid)),
       "invalid executor and caller account separation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options;  // no activation at all: the argument error must win
    options.root_dir = data_->root_dir();
    options.args = c.edit(args());
    // Both activation values are removed as well, so a start that looked at activation first would
    // print the activation message and fail the comparison.
    options.listen_fds.reset();
    options.listen_pid.reset();
    auto [status, output] = run_to_exit(options);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, kLinePrefix + c.message + "\n");
  }
}

// The arguments and the socket are good here, so the refusal can come only from the count or the
// pid. Every variant gives the same message.
TEST_F(StartupTest, ActivationRefusals) {
  struct Case {
    const char* name;
    // An empty optional leaves the value out altogether, which is a different case from a wrong
    // value.
    std::optional<std::string> fds;
    std::optional<std::string> pid;
  };
  // Each row spoils one value and keeps the other at its good form, "1" for the count and "{pid}"
  // for the pid. The numbers are read strictly: a space before the 1, a plus without digits and a
  // minus sign are all refused.
  const Case cases[] = {
      {"two descriptors", "2", "{pid}"},     {"padded count", " 1", "{pid}"},
      {"no count", std::nullopt, "{pid}"},   {"other process", "1", "1"},
      {"lone plus", "1", "+"},               {"no pid", "1", std::nullopt},
      {"negative pid", "1", "-{pid}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = activated(args());
    options.listen_fds = c.fds;
    options.listen_pid = c.pid;
    auto [status, output] = run_to_exit(options);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, kLinePrefix + "systemd socket activation FD is required\n");
  }
}

// Hands over real descriptors of the wrong kind with good arguments and a good count and pid, so
// the executor has to find the fault by asking the kernel about the socket.
TEST_F(StartupTest, WrongKindsOfSocketOnDescriptorThree) {
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays zero from the initialiser, so the kernel picks a free one and the test cannot
  // collide with a service on the host.
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);

  int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // A leading zero byte puts the name in the abstract namespace. The array has 23 bytes, and
  // sizeof name - 1 drops the terminator that the compiler adds, which leaves the zero byte and 21
  // letters and hyphens.
  const char name[] = "\0quillet-test-abstract";
  std::memcpy(un.sun_path, name, sizeof name - 1);
  // The length has to be exact, because every byte counted in it belongs to an abstract name.
  // Passing sizeof un would add the zero padding to the name.
  ASSERT_EQ(::bind(abstract, reinterpret_cast<sockaddr*>(&un), offsetof(sockaddr_un, sun_path) + sizeof name - 1), 0);
  ASSERT_EQ(::listen(abstract, 1), 0);

  int unnamed = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un family_only{};
  family_only.sun_family = AF_UNIX;  // binding the family alone autobinds an abstract name
  ASSERT_EQ(::bind(unnamed, reinterpret_cast<sockaddr*>(&family_only), sizeof(sa_family_t)), 0);
  ASSERT_EQ(::listen(unnamed, 1), 0);

  // This socket has no name either, yet the expected message is the one about listening, so that
  // check has to come before the one for a named socket.
  int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not listening

  struct Case {
    const char* name;
    int fd;
    const char* message;
  };
  // The first three sockets do listen, so each is refused for its family or its name and not for
  // its state.
  const Case cases[] = {
      {"tcp", tcp, "file descriptor did not correspond to a Unix socket"},
      {"abstract", abstract, "systemd must use a named Unix socket"},
      {"autobound", unnamed, "systemd must use a named Unix socket"},
      {"not listening", idle, "invalid systemd listening socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = activated(args());
    options.activation_fd = c.fd;
    auto [status, output] = run_to_exit(options);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, kLinePrefix + c.message + "\n");
  }
  for (int fd : {tcp, abstract, unnamed, idle}) ::close(fd);

  // No descriptor 3 at all: the socket option query fails with the system error.
  LaunchOptions none;
  // activation_fd is left at its default while the count and pid keep theirs, so the start gets
  // past those two and fails on the descriptor itself. Error 9 is EBADF.
  none.root_dir = data_->root_dir();
  none.args = args();
  auto [status, output] = run_to_exit(none);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output, kLinePrefix + "Bad file descriptor (os error 9)\n");
}

// The default arguments carry the device and inode of the scratch data. Each case changes one of
// them, so a start that compared only one of the two would miss a case.
TEST_F(StartupTest, DataRootIdentityIsChecked) {
  struct Case {
    const char* name;
    const char* key;
    std::string value;
    std::string message;
  };
  // The last row tells parsing from comparing: with a plus in front the number is still read, and
  // the complaint is about the identity, not about a bad number.
  const Case cases[] = {
      {"other device", "--root-dev", std::to_string(data_->dev() + 1), "file identity or revision changed"},
      {"other inode", "--root-ino", std::to_string(data_->ino() + 1), "file identity or revision changed"},
      {"bad number", "--root-ino", "12a", "invalid numeric startup argument"},
      {"plus sign accepted, wrong value", "--root-dev", "+" + std::to_string(data_->dev() + 7),
       "file identity or revision changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = activated(with_argument(args(), c.key, c.value));
    options.listen_pid = "+{pid}";  // a leading plus is accepted
    auto [status, output] = run_to_exit(options);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, kLinePrefix + c.message + "\n");
  }
}

// Builds its own data instead of using the fixture, which creates the default layout. The device
// and inode given are those of the link's target, so comparing numbers would pass if the link were
// followed; the refusal has to come from opening the path. Error 20 is ENOTDIR.
TEST(StartupDataRoot, SymbolicLinkIsNotFollowed) {
  ScratchData::Options symlinked;
  symlinked.data_is_symlink = true;
  ScratchData data(symlinked);
  auto listener = make_unix_listener(data.work_dir());
  LaunchOptions options;
  options.root_dir = data.root_dir();
  options.args = default_arguments(data);  // identity of the link's target
  options.activation_fd = listener.fd;
  auto [status, output] = run_to_exit(options);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output, kLinePrefix + "Not a directory (os error 20)\n");
}

// Splits a line of /proc/<pid>/status ("Key:\tvalue").
std::string status_field(pid_t pid, const std::string& key) {
  for (const auto& line : proc_lines(pid, "status")) {
    // The match is anchored at the start of the line and includes the colon, so a key that is only
    // the beginning of a longer one does not match.
    if (line.rfind(key + ":", 0) == 0) {
      auto value = line.substr(key.size() + 1);
      // Drops the tab after the colon. A value of blanks alone has no other character to find, so
      // npos is passed as the count and the whole text is erased; an empty group list therefore
      // comes back as "".
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  // A key that is not there gives the same empty text as a key without a value.
  return "";
}

TEST_F(StartupTest, ServingExecutorIsConfined) {
  Executor executor(activated(args()));
  // The process is inspected only once it serves; read earlier, /proc could show it halfway
  // through giving up its rights.
  wait_until_serving(listener_->path);

  pid_t pid = executor.pid();
  const std::string run = std::to_string(kRunUid);
  // The four columns are the real, effective, saved and filesystem ids. All must be the run
  // account, since a leftover saved id would let the process switch back.
  EXPECT_EQ(status_field(pid, "Uid"), run + "\t" + run + "\t" + run + "\t" + run);
  const std::string gid = std::to_string(kRunGid);
  EXPECT_EQ(status_field(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(status_field(pid, "Groups"), "");
  // Hexadecimal b is binary 1011, so bits 0, 1 and 3 are set: CAP_CHOWN, CAP_DAC_OVERRIDE and
  // CAP_FOWNER. Any further capability changes the mask and fails the test.
  EXPECT_EQ(status_field(pid, "CapEff"), "000000000000000b");
  EXPECT_EQ(status_field(pid, "CapPrm"), "000000000000000b");
  EXPECT_EQ(status_field(pid, "CapInh"), "0000000000000000");
  // The bounding set has the same three bits, so no other capability can be gained through exec.
  EXPECT_EQ(status_field(pid, "CapBnd"), "000000000000000b");
  EXPECT_EQ(status_field(pid, "CapAmb"), "0000000000000000");
  EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");

  bool saw_data = false;
  for (const auto& line : proc_lines(pid, "mountinfo")) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point, options;
    // The first six fields of a mountinfo line are enough: the fifth is the mount point and the
    // sixth holds the options of that mount.
    fields >> id >> parent >> devno >> root >> point >> options;
    for (const char* view : {"/proc", "/sys", "/dev"}) {
      // Matches the view itself or a path below it. The added slash keeps a mount such as /devices
      // from counting as /dev.
      EXPECT_FALSE(point == view || point.rfind(std::string(view) + "/", 0) == 0) << line;
    }
    if (point == "/data") {
      saw_data = true;
      for (const char* flag : {"nosuid", "nodev", "noexec"}) {
        // Commas around both texts make this a whole-word search that also finds the first and
        // last option: in ",rw,nosuid,nodev," the flag is looked up as ",nodev,".
        EXPECT_NE(("," + options + ",").find(std::string(",") + flag + ","), std::string::npos) << line;
      }
    }
  }
  // Without this the loop would pass even if /data were not mounted at all.
  EXPECT_TRUE(saw_data);

  executor.signal(SIGTERM);
  EXPECT_EQ(executor.wait(), 0);
  EXPECT_EQ(executor.error_output(), "");
}

TEST_F(StartupTest, ReadOnlyDataStaysReadOnly) {
  // A bind remount changes the flags of this one mount and leaves the filesystem below it alone.
  // The executor sets flags of its own on /data and must not lose this one on the way.
  ASSERT_EQ(::mount(nullptr, data_->data_dir().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  Executor executor(activated(args()));
  wait_until_serving(listener_->path);
  bool checked = false;
  for (const auto& line : proc_lines(executor.pid(), "mountinfo")) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point, options;
    fields >> id >> parent >> devno >> root >> point >> options;
    if (point != "/data") continue;
    checked = true;
    // The option list starts with ro or rw, so looking at its beginning is enough.
    EXPECT_EQ(options.rfind("ro,", 0), 0u) << line;
  }
  EXPECT_TRUE(checked);
  executor.signal(SIGTERM);
  EXPECT_EQ(executor.wait(), 0);
}

TEST_F(StartupTest, UpperCaseGenerationIsAnsweredAsGiven) {
  const std::string upper = "0F6C2D4E-8A1B-4C3D-9E5F-7A8B9C0D1E2F";
  auto options = activated(with_argument(args(), "--generation", upper));
  Executor executor(options);
  // The listening socket belongs to the test and queues connections from the start, so the client
  // can connect before the executor serves.
  auto client = Client::connect_as(listener_->path, kPeerUid);
  auto reply = client.call({{"Generation", nlohmann::json::object()}});
  EXPECT_EQ(reply, (nlohmann::json{{"Ok", upper}}));
  executor.signal(SIGTERM);
  EXPECT_EQ(executor.wait(), 0);
}

// Zero is refused for the run uid and run gid but allowed for the caller, as long as the two
// accounts differ.
TEST_F(StartupTest, PeerUidZeroIsAccepted) {
  Executor executor(activated(with_argument(args(), "--peer-uid", "0")));
  auto client = Client::connect_as(listener_->path, 0);
  auto reply = client.call({{"Generation", nlohmann::json::object()}});
  EXPECT_EQ(reply, (nlohmann::json{{"Ok", kGeneration}}));
  executor.signal(SIGTERM);
  EXPECT_EQ(executor.wait(), 0);
}

// One start through the service manager's own activation tool: it waits for
// the first connection before it starts the program.
TEST_F(StartupTest, StartsUnderSystemdSocketActivate) {
  // The same socket has two names: this one as the test sees it, and /tmp/activated.sock for the
  // child after it has entered the new root.
  std::string path = data_->root_dir() + "/tmp/activated.sock";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into the test framework, so it leaves either through exec or through
  // _exit.
  if (pid == 0) {
    enter_root(data_->root_dir());
    std::vector<std::string> argv = {"systemd-socket-activate", "-l", "/tmp/activated.sock", "/quillet"};
    auto rest = args();
    argv.insert(argv.end(), rest.begin(), rest.end());
    std::vector<char*> raw;
    // These pointers refer to the strings inside argv, which must not change any more before exec.
    // The null pointer after them ends the list.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  struct stat st{};
  // Waits for the tool to create its socket, at most 2000 times 5 ms, or ten seconds. If it never
  // appears, the chmod below fails and ends the test.
  for (int i = 0; i < 2000 && ::stat(path.c_str(), &st) != 0; ++i) ::usleep(5000);
  // Connecting to a Unix socket needs write permission on it, and the client comes from another
  // account.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  {
    // This connection is what makes the tool start the executor, and the block closes it again
    // before the process is told to stop.
    auto client = Client::connect_as(path, kPeerUid);
    EXPECT_EQ(client.call({{"Generation", nlohmann::json::object()}}), (nlohmann::json{{"Ok", kGeneration}}));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // The tool replaces itself with the program, so the forked pid is the executor by now and this
  // is its own exit status.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillet::testing
