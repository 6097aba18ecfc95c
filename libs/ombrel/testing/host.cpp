/*
 * Starts a child process with pipes on its standard streams, exchanges length-prefixed frames with
 * it, and builds the JSON frames a host sends. Output bytes collect in buffer_ through fill(), and
 * read_frame() cuts complete frames from its front, so a frame may arrive in any number of pieces.
 * output_ended() looks at the same buffer, so frames nobody has read still count as output.
 * Standard error is read in wait_exit() once the child is reaped, and stderr_text() returns what
 * was collected there.
 */
#include "ombrel_testing/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>

#include "core/big_endian.hpp"
#include "core/sys_error.hpp"

extern char** environ;

namespace ombrel::testing {

std::string frame_bytes(std::string_view body) {
  std::string out;
  out.reserve(core::kBe32Size + body.size());
  // The length counts the body alone: "abc" becomes 00 00 00 03 61 62 63.
  core::append_be32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

PluginProcess::PluginProcess(const ProcessOptions& options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the original descriptors out of the child; the dup2 copies on 0, 1 and 2 lose
  // the flag. If the child inherited the write end of its own input, it would never see that input
  // end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Removal comes before setting, so a name listed in both unset and env ends up set.
  for (const auto& name : options.unset) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after env_strings is complete, because growing the vector could move
  // the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // posix_spawn() returns the error number instead of setting errno, and takes the path as it is,
  // without a PATH search.
  const int rc = posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error(core::sys_error(rc, "cannot start " + options.program).text());
  // SIGPIPE is then ignored for the whole process, so writing to a child that has exited fails
  // with an error and write_raw() returns false.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);
}

PluginProcess::~PluginProcess() {
  // A set status_ means the child was already reaped, and its pid may belong to another process by
  // now.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  close_input();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool PluginProcess::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PluginProcess::close_input() {
  if (in_ >= 0) {
    ::close(in_);
    // Resetting to -1 lets the destructor call this again without closing a reused descriptor
    // number.
    in_ = -1;
  }
}

// Does at most one read. True means look again, even if no bytes came; after false, out_ended_
// tells the end of the output from a timeout.
bool PluginProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (out_ended_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll() wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::read(out_, chunk, sizeof(chunk));
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    out_ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> PluginProcess::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (buffer_.size() >= core::kBe32Size) {
      const std::size_t n = core::read_be32(buffer_.data());
      // An incomplete frame stays in buffer_ for a later call, even when this one times out.
      if (buffer_.size() >= core::kBe32Size + n) {
        std::string body = buffer_.substr(core::kBe32Size, n);
        buffer_.erase(0, core::kBe32Size + n);
        return body;
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

Value PluginProcess::read_json(std::chrono::milliseconds timeout) {
  auto body = read_frame(timeout);
  if (!body) return Value();
  return Value::parse(*body);
}

bool PluginProcess::output_ended(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!out_ended_) {
    // fill() also returns false on reaching the end, so only false without out_ended_ is a
    // timeout.
    if (!fill(deadline) && !out_ended_) return false;
  }
  return buffer_.empty();
}

int PluginProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by SIGKILL, signal 9, gives 137. The result is kept because a child can be reaped
      // only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(2000);
  }
  // Collect standard error.
  for (;;) {
    char chunk[4096];
    const ssize_t n = ::read(err_, chunk, sizeof(chunk));
    if (n <= 0) break;
    stderr_.append(chunk, static_cast<std::size_t>(n));
  }
  return *status_;
}

std::string PluginProcess::stderr_text() { return stderr_; }

Value hello(const HelloVersions& v) {
  return Value{{"type", "hello"},
               {"ipcMajor", v.ipc_major},
               {"taskProtocol", v.task},
               {"streamProtocol", v.stream},
               {"reloadProtocol", v.reload},
               {"bridgeProtocol", v.bridge},
               {"taskProgressProtocol", v.task_progress},
               {"taskCancelProtocol", v.task_cancel}};
}

Value call(std::uint64_t sequence, std::string_view action, Value input, std::optional<std::string> task_id,
           std::optional<std::uint64_t> generation) {
  // The request id follows from the sequence: 7 gives "r7". Absent task fields are left out, not
  // sent as null.
  Value v{{"type", "call"},
          {"sequence", sequence},
          {"requestId", "r" + std::to_string(sequence)},
          {"action", action},
          {"input", std::move(input)}};
  if (task_id) v["taskId"] = *task_id;
  if (generation) v["taskGeneration"] = *generation;
  return v;
}

Value task_cancel(std::uint64_t sequence, std::string_view task_id, std::uint64_t generation) {
  return Value{{"type", "taskCancel"}, {"sequence", sequence}, {"taskId", task_id}, {"generation", generation}};
}

Value task_reply_ok(std::uint64_t sequence, std::string_view task_id) {
  return Value{{"type", "taskReply"},
               {"sequence", sequence},
               {"result",
                {{"Ok",
                  {{"taskId", task_id},
                   {"pluginId", "ombrel-test"},
                   {"action", "task.get"},
                   {"requestId", "q"},
                   {"state", "succeeded"},
                   {"createdAtMs", 1},
                   {"updatedAtMs", 2},
                   {"pluginVersion", "1.0.0"}}}}}};
}

Value task_reply_err(std::uint64_t sequence, std::string_view code, std::string_view message) {
  return Value{{"type", "taskReply"}, {"sequence", sequence}, {"result", {{"Err", {{"code", code}, {"message", message}}}}}};
}

Value shutdown() { return Value{{"type", "shutdown"}}; }

}  // namespace ombrel::testing
