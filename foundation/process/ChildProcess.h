#pragma once
// ChildProcess: one started child, from its start until it has been reaped.
//
// A reaper thread waits for the child's end (on a pidfd where the kernel has
// them, else by polling waitpid) and reaps it under the object's lock, so a
// signal sent through kill() can never reach a recycled process id.
// Destroying a ChildProcess whose child still runs kills the child (SIGKILL)
// and reaps it.
//
// Thread safety: every member may be called from any thread. The pipe ends are
// owned here until a reader takes them with take...().

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/files/UniqueFd.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

struct ExitStatus {
  bool exited = false;    // ended through exit(); `code` holds its status
  bool signaled = false;  // ended by a signal; `signal` holds it
  int code = 0;
  int signal = 0;
  // The platform's termination status: the exit code, or the signal number
  // for a child that a signal ended.
  int terminationStatus() const { return signaled ? signal : code; }
};

class ChildProcess {
 public:
  // Takes ownership of the pidfd (-1 when there is none) and of the parent's
  // pipe ends (-1 for streams that are not pipes).
  ChildProcess(pid_t pid, int pidfd, int stdinFd, int stdoutFd, int stderrFd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The pidfd, readable once the child has ended; -1 when the kernel has none.
  int pidfd() const { return pidfd_.get(); }

  UniqueFd takeStdin();
  UniqueFd takeStdout();
  UniqueFd takeStderr();

  bool hasExited() const;
  // Blocks until the child has ended and been reaped.
  void waitForExit();
  // Waits at most `d` of the clock's time; true when the child has ended.
  bool waitForExit(Clock& clock, Clock::Duration d);
  // Valid once hasExited().
  ExitStatus exitStatus() const;

  // Sends a signal unless the child has already been reaped (then it is a
  // no-op that succeeds).
  Status kill(int signal);

 private:
  void reap();

  const pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;  // guarded by mu_
  ExitStatus status_;    // guarded by mu_
  std::thread reaper_;
};

}  // namespace tarsel
