/*
 * Runs the executor in a throwaway chroot and speaks to it over a Unix socket. ScratchData builds
 * the tree and notes the device and inode of /data, which default_arguments() passes on the
 * command line. Executor forks, arranges descriptors, environment and limits in the child, and
 * execs the binary; the parent keeps the read end of its error pipe. Client sends and receives
 * bodies behind a four-byte length. Failed system calls in the test process mostly surface as
 * exceptions carrying the errno text, while a forked child leaves through _exit so that it never
 * unwinds into the test's own code.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/big_endian.hpp"
#include "core/files.hpp"

#ifndef QUILLET_BINARY
#error "QUILLET_BINARY must name the executor under test"
#endif

namespace quillet::testing {
namespace {

// Must be reached while errno still holds the failed call's value, since the message is built from
// it.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

void check(bool ok, const std::string& what) {
  if (!ok) die(what);
}

// With pid 412 the value "{pid}" becomes "412"; the 5 is the length of the placeholder. A value
// without it passes unchanged, which lets a test announce a fixed pid.
std::string replace_pid(std::string value, pid_t pid) {
  auto at = value.find("{pid}");
  if (at != std::string::npos) value.replace(at, 5, std::to_string(pid));
  return value;
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int null_fd = ::open("/dev/null", O_WRONLY);
    // Silences standard output; standard error stays visible, so a failing tool can still explain
    // itself.
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) check(errno == EINTR, "waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void bind_mount(const std::string& from, const std::string& to, bool read_only) {
  check(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind " + from);
  // Linux ignores MS_RDONLY when a bind mount is created, so it takes a second call. The remount
  // alters the flags of this mount and leaves the source's own mount as it was.
  if (read_only) {
    check(::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0,
          "read-only " + to);
  }
}

}  // namespace

ScratchData::ScratchData(const Options& options) {
  // The order matters: propagation is changed after leaving the host's namespace, so the host's
  // mounts keep their settings. Without the private marking, mounts made below could propagate
  // back to the host.
  check(::unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount --make-rprivate /");
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/quillet-test-XXXXXX";
  check(::mkdtemp(dir) != nullptr, "mkdtemp");
  work_dir_ = dir;
  // Everything lives on a tmpfs of this namespace, so it vanishes with it.
  check(::mount("tmpfs", dir, "tmpfs", 0, "size=512m,mode=0755") == 0, "mount tmpfs");
  std::string image = work_dir_ + "/data.img";
  {
    // truncate() does not create a file, so an empty one comes first.
    std::ofstream out(image);
  }
  // 64 << 20 is 67108864 bytes, 64 MiB. The file is sparse and takes tmpfs space only as blocks
  // are written, well below the 512m limit.
  check(::truncate(image.c_str(), 64 << 20) == 0, "truncate image");
  // -F makes mkfs accept a regular file in place of a block device. The caller's options go in
  // before the image, which stays the last argument.
  std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
  mkfs.insert(mkfs.end(), options.mkfs_options.begin(), options.mkfs_options.end());
  mkfs.push_back(image);
  if (run_command(mkfs) != 0) throw std::runtime_error("mkfs.ext4 failed");

  root_dir_ = work_dir_ + "/root";
  check(::mkdir(root_dir_.c_str(), 0755) == 0, "mkdir root");
  bind_mount(root_dir_, root_dir_, false);  // the executor's "/" must be a mount point
  for (const char* sub : {"usr", "etc", "proc", "sys", "dev", "tmp"}) {
    check(::mkdir((root_dir_ + "/" + sub).c_str(), 0755) == 0, std::string("mkdir ") + sub);
  }
  ::chmod((root_dir_ + "/tmp").c_str(), 01777);
  // Relative targets lead to the bound /usr both from inside the chroot and from the test's side.
  for (const char* link : {"bin", "sbin", "lib", "lib64"}) {
    check(::symlink((std::string("usr/") + link).c_str(), (root_dir_ + "/" + link).c_str()) == 0, "symlink");
  }
  bind_mount("/usr", root_dir_ + "/usr", true);
  bind_mount("/etc", root_dir_ + "/etc", true);
  bind_mount("/proc", root_dir_ + "/proc", false);
  bind_mount("/sys", root_dir_ + "/sys", false);
  bind_mount("/dev", root_dir_ + "/dev", false);
  std::string binary = root_dir_ + "/quillet";
  {
    // A file can only be bind-mounted over an existing file, so an empty one serves as the mount
    // point.
    std::ofstream out(binary);
  }
  bind_mount(QUILLET_BINARY, binary, true);

  std::string data = data_dir();
  // With a symbolic link the image stays unmounted and no staging directory is made, whatever
  // make_staging says.
  if (options.data_is_symlink) {
    check(::mkdir((root_dir_ + "/elsewhere").c_str(), 0755) == 0, "mkdir elsewhere");
    check(::symlink("elsewhere", data.c_str()) == 0, "symlink data");
  } else {
    check(::mkdir(data.c_str(), 0755) == 0, "mkdir data");
    if (run_command({"mount", "-o", "loop", image, data}) != 0) throw std::runtime_error("mount /data failed");
  }
  if (options.make_staging && !options.data_is_symlink) {
    std::string staging = data + "/" + kStaging;
    check(::mkdir(staging.c_str(), 0700) == 0, "mkdir staging");
    check(::chown(staging.c_str(), kRunUid, kRunGid) == 0, "chown staging");
  }
  struct stat st{};
  // Taken after the mount, since before it the path would name the tmpfs directory underneath.
  // stat follows links, so with data_is_symlink these numbers belong to the directory elsewhere
  // and not to the link.
  check(::stat(data.c_str(), &st) == 0, "stat data");
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

ScratchData::~ScratchData() {
  // One lazy unmount takes the whole tree; the loop device is released once
  // its file system has no user left.
  ::umount2(work_dir_.c_str(), MNT_DETACH);
  ::rmdir(work_dir_.c_str());
}

void enter_root(const std::string& root_dir) {
  // chroot does not move the working directory, so without chdir relative paths would still start
  // outside the new root.
  if (::chroot(root_dir.c_str()) != 0 || ::chdir("/") != 0) ::_exit(126);
}

// A moved-from listener holds -1 and an empty path, so the socket is closed and unlinked once, by
// its last owner.
Listener::~Listener() {
  if (fd >= 0) ::close(fd);
  if (!path.empty()) ::unlink(path.c_str());
}

Listener make_unix_listener(const std::string& dir) {
  Listener listener;
  listener.path = dir + "/executor.sock";
  // If a check below throws, the destructor of listener closes this descriptor.
  listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener.fd >= 0, "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed structure and the size less one keep the path NUL-terminated. In a scratch work
  // directory the path has 38 characters, well within sun_path.
  std::strncpy(address.sun_path, listener.path.c_str(), sizeof address.sun_path - 1);
  ::unlink(listener.path.c_str());
  check(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  // Connecting needs write permission on the socket file, and clients connect under other user
  // ids.
  check(::chmod(listener.path.c_str(), 0777) == 0, "chmod socket");
  // From here on connections queue in the backlog, even before an executor exists to accept them.
  check(::listen(listener.fd, 256) == 0, "listen");
  return listener;
}

std::vector<std::string> default_arguments(const ScratchData& data) {
  return {"--root",     "/data",
          "--generation", kGeneration,
          "--staging",  kStaging,
          "--run-uid",  std::to_string(kRunUid),
          "--run-gid",  std::to_string(kRunGid),
          "--peer-uid", std::to_string(kPeerUid),
          "--root-dev", std::to_string(data.dev()),
          "--root-ino", std::to_string(data.ino())};
}

std::vector<std::string> with_argument(std::vector<std::string> args, const std::string& key,
                                       std::optional<std::string> value) {
  // Steps by pairs, so a value that happens to equal the key is not mistaken for it. In the
  // default arguments "--staging" sits at index 4, and removing it erases entries 4 and 5. A
  // missing key is appended if there is a value; otherwise the list comes back unchanged.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] != key) continue;
    if (value) {
      args[i + 1] = *value;
    } else {
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    }
    return args;
  }
  if (value) {
    args.push_back(key);
    args.push_back(*value);
  }
  return args;
}

Executor::Executor(const LaunchOptions& options) {
  int pipe_fds[2];
  // Close-on-exec drops both pipe ends at the exec; the copy that dup2 puts on standard error does
  // not carry the flag and survives.
  check(::pipe2(pipe_fds, O_CLOEXEC) == 0, "pipe2");
  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    if (options.activation_fd >= 0) {
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
      // cleared by hand.
      if (options.activation_fd == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(options.activation_fd, 3);
      }
    } else {
      ::close(3);
    }
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDNAMES");
    // The pid is known only after the fork, and exec keeps it, so LISTEN_PID can name the executor
    // itself.
    pid_t self = ::getpid();
    if (options.listen_fds) ::setenv("LISTEN_FDS", replace_pid(*options.listen_fds, self).c_str(), 1);
    if (options.listen_pid) ::setenv("LISTEN_PID", replace_pid(*options.listen_pid, self).c_str(), 1);
    if (options.descriptor_limit) {
      rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    std::vector<char*> args;
    args.push_back(const_cast<char*>("/quillet"));
    for (const auto& arg : options.args) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Last step before the exec, whose path "/quillet" is looked up inside the new root.
    enter_root(options.root_dir);
    ::execv("/quillet", args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent's copy of the write end has to be closed by now, or drain_stderr() would never see
  // the end of the pipe.
  stderr_fd_ = pipe_fds[0];
}

Executor::~Executor() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(20));
  }
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

// Reads to the end of the pipe, and runs once the executor has been reaped. Until then its output
// rests in the pipe, whose capacity bounds what it can write without blocking.
void Executor::drain_stderr() {
  if (stderr_fd_ < 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
    if (n > 0) {
      stderr_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(stderr_fd_);
  stderr_fd_ = -1;
}

std::optional<int> Executor::wait(std::chrono::milliseconds timeout) {
  // The status is kept because a reaped child cannot be waited for again.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // Death by a signal is reported the way a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      drain_stderr();
      return status_;
    }
    // Checked after the poll, so even a zero time-out looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Executor::signal(int signo) { ::kill(pid_, signo); }

std::pair<int, std::string> run_to_exit(const LaunchOptions& options) {
  Executor executor(options);
  auto status = executor.wait();
  // The throw destroys executor, which kills and reaps the process that would not exit.
  if (!status) throw std::runtime_error("executor did not exit");
  return {*status, executor.error_output()};
}

Client Client::connect_as(const std::string& path, std::uint32_t uid) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // The peer credentials are taken from the connecting thread's effective
  // user id; the raw call changes this thread only and keeps the saved 0.
  check(::syscall(SYS_setresuid, -1, uid, -1) == 0, "setresuid");
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Switching back may overwrite errno. The result of connect is judged only after the user id is
  // restored, so a refused connection does not leave the thread under the other id.
  int saved = errno;
  check(::syscall(SYS_setresuid, -1, 0, -1) == 0, "setresuid back");
  errno = saved;
  check(rc == 0, "connect");
  return Client(fd);
}

Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a closed peer shows up as an EPIPE exception instead of a SIGPIPE that
    // would end the test process. A partial send continues from done.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    check(n > 0, "send");
    done += static_cast<std::size_t>(n);
  }
}

void Client::send_body(const std::string& body) {
  std::string frame;
  core::append_be32(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  send_raw(frame);
}

namespace {
bool read_exact(int fd, char* out, std::size_t length) {
  auto n = core::read_exact(fd, std::span<char>(out, length));
  // A short count, as when the stream ends in the middle of a frame, counts as failure.
  return n && *n == length;
}
}  // namespace

std::optional<std::string> Client::receive_body() {
  unsigned char header[4];
  if (!read_exact(fd_, reinterpret_cast<char*>(header), 4)) return std::nullopt;
  std::uint32_t length = core::read_be32(header);
  std::string body(length, '\0');
  if (!read_exact(fd_, body.data(), length)) return std::nullopt;
  return body;
}

std::optional<nlohmann::json> Client::receive() {
  auto body = receive_body();
  if (!body) return std::nullopt;
  // A body that is not valid JSON makes parse throw, so it is not confused with a closed stream.
  return nlohmann::json::parse(*body);
}

nlohmann::json Client::call(const nlohmann::json& body) {
  send(body);
  auto reply = receive();
  if (!reply) throw std::runtime_error("no reply from the executor");
  return *reply;
}

// Pending data is consumed by one byte, which breaks the framing, so a client for which this
// returned false after data should not receive replies any more.
bool Client::closed_by_peer() {
  char byte;
  for (;;) {
    ssize_t n = ::read(fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0 && errno == ECONNRESET) return true;
    return false;  // data, or the receive time-out
  }
}

// A single attempt is enough, because the socket already listens and the connection waits in its
// backlog until the executor accepts it. The receive time-out of ten seconds bounds the wait,
// after which call() throws.
void wait_until_serving(const std::string& socket_path) {
  auto client = Client::connect_as(socket_path, kPeerUid);
  auto reply = client.call(nlohmann::json{{"Generation", nlohmann::json::object()}});
  if (!reply.contains("Ok")) throw std::runtime_error("executor is not serving: " + reply.dump());
}

// A file that cannot be opened gives an empty list, not an error.
std::vector<std::string> proc_lines(pid_t pid, const std::string& file) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quillet::testing
