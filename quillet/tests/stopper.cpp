/*
 * Controls a single thread through ptrace and finds the thread to control by comparing two thread
 * lists. The constructor seizes and stops the thread, run_to moves it from stop to stop, and
 * detach or kill ends the tracing. attached_ records that the thread is still traced, stopped_
 * that it stands still. Linux ties tracing to the calling thread, so one test thread must make all
 * these calls.
 */
#include "stopper.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace quillet::testing {

ThreadStopper::ThreadStopper(pid_t tid) : tid_(tid) {
  // Seizing does not stop the thread, hence the interrupt and the wait that follow.
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(long{PTRACE_O_TRACESYSGOOD})) != 0) return;
  attached_ = true;
  ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  int status = 0;
  stopped_ = ::waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status);
}

bool ThreadStopper::run_to(long nr) {
  if (!attached()) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int pass_on = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, tid_, nullptr, reinterpret_cast<void*>(long{pass_on})) != 0) return false;
    stopped_ = false;
    pass_on = 0;
    int status = 0;
    for (;;) {
      pid_t got = ::waitpid(tid_, &status, __WALL | WNOHANG);
      if (got == tid_) break;
      if (got < 0 || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      attached_ = false;
      return false;
    }
    stopped_ = true;
    // With the option set at attach, system call stops report SIGTRAP plus bit 0x80, which tells
    // them from a real SIGTRAP. Stops on leaving a call look the same, so the kernel is asked
    // which kind it is.
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      ::ptrace(PTRACE_GET_SYSCALL_INFO, tid_, reinterpret_cast<void*>(sizeof info), &info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY && static_cast<long>(info.entry.nr) == nr) return true;
    } else if ((status >> 16) != PTRACE_EVENT_STOP) {
      pass_on = WSTOPSIG(status);  // a signal for the thread
    }
  }
}

void ThreadStopper::detach() {
  if (!attached_) return;
  // Only a stopped thread can be detached.
  if (!stopped_) {
    ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr);
    int status = 0;
    ::waitpid(tid_, &status, __WALL);
  }
  ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  attached_ = false;
}

void ThreadStopper::kill(Executor& executor) {
  executor.signal(SIGKILL);
  if (attached_) {
    // The traced thread is reaped here; only then can the process end.
    int status = 0;
    while (::waitpid(tid_, &status, __WALL) == tid_ && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
    attached_ = false;
  }
  executor.wait();
}

std::set<pid_t> threads_of(pid_t pid) {
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    out.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  }
  return out;
}

pid_t new_thread(pid_t pid, const std::set<pid_t>& before) {
  pid_t found = 0;
  for (pid_t tid : threads_of(pid)) {
    if (before.contains(tid)) continue;
    // A second newcomer makes the answer ambiguous.
    if (found != 0) return 0;
    found = tid;
  }
  return found;
}

}  // namespace quillet::testing
