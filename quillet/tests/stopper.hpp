// Stopping one thread of the running executor before chosen system calls,
// so that a test can change the tree at that very moment.
#pragma once

#include <sys/types.h>

#include <set>

#include "harness.hpp"

namespace quillet::testing {

// Holds one thread of the executor the way a debugger does: the thread runs
// until it enters a chosen system call and waits there while the test looks
// at the tree or changes it.
class ThreadStopper {
 public:
  explicit ThreadStopper(pid_t tid);
  ~ThreadStopper() { detach(); }
  ThreadStopper(const ThreadStopper&) = delete;
  ThreadStopper& operator=(const ThreadStopper&) = delete;

  bool attached() const { return attached_ && stopped_; }

  // Lets the thread run until it enters the system call `nr`; false when
  // it ends or does not get there within ten seconds.
  bool run_to(long nr);
  // Lets the thread go on untraced.
  void detach();
  // Kills the whole executor where the thread stands.
  void kill(Executor& executor);

 private:
  pid_t tid_;
  bool attached_ = false;
  bool stopped_ = false;
};

// The threads of a process.
std::set<pid_t> threads_of(pid_t pid);
// The one thread of a process that is not in `before` (a new connection's
// thread); 0 unless there is exactly one.
pid_t new_thread(pid_t pid, const std::set<pid_t>& before);

}  // namespace quillet::testing
