/*
 * Follows one child from its start to its end: the constructor starts a reaper thread, which
 * collects the exit status, stores it under `mu_` and wakes the waiters. Signals are sent under
 * the same lock and only while `reaped_` is false. The destructor kills a child still running and
 * then joins the reaper, so no thread outlives the object.
 */
#include "foundation/process/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tarsel {

namespace {
ExitStatus fromWaitStatus(int st) {
  // A child that calls exit(3) gives exited and code 3; one ended by SIGKILL gives signaled and
  // signal 9.
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.signal = WTERMSIG(st);
  }
  return s;
}
}  // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd, int stdinFd, int stdoutFd, int stderrFd)
    : pid_(pid), pidfd_(pidfd), stdin_(stdinFd), stdout_(stdoutFd), stderr_(stderrFd) {
  reaper_ = std::thread([this] { reap(); });
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!reaped_) {
      if (pidfd_.valid())
        ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
      else
        ::kill(pid_, SIGKILL);
    }
  }
  // The lock is released by now: the reaper needs it to record the end, so joining while holding
  // it would deadlock.
  if (reaper_.joinable()) reaper_.join();
}

void ChildProcess::reap() {
  if (pidfd_.valid()) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    // Waits without the lock, so kill() stays usable while the child runs; the waitpid below then
    // finds a child that has already ended.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> g(mu_);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? fromWaitStatus(st) : ExitStatus{};  // ECHILD: someone else reaped it
    reaped_ = true;
  } else {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        int st = 0;
        // WNOHANG keeps each hold of the lock short; a blocking wait would shut out kill() for the
        // child's whole life.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
          status_ = r == pid_ ? fromWaitStatus(st) : ExitStatus{};
          reaped_ = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  cv_.notify_all();
}

UniqueFd ChildProcess::takeStdin() {
  std::lock_guard<std::mutex> g(mu_);
  return std::move(stdin_);
}
UniqueFd ChildProcess::takeStdout() {
  std::lock_guard<std::mutex> g(mu_);
  return std::move(stdout_);
}
UniqueFd ChildProcess::takeStderr() {
  std::lock_guard<std::mutex> g(mu_);
  return std::move(stderr_);
}

bool ChildProcess::hasExited() const {
  std::lock_guard<std::mutex> g(mu_);
  return reaped_;
}

void ChildProcess::waitForExit() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return reaped_; });
}

bool ChildProcess::waitForExit(Clock& clock, Clock::Duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  return clock.waitFor(lk, cv_, d, [this] { return reaped_; });
}

ExitStatus ChildProcess::exitStatus() const {
  std::lock_guard<std::mutex> g(mu_);
  return status_;
}

Status ChildProcess::kill(int signal) {
  std::lock_guard<std::mutex> g(mu_);
  if (reaped_) return Status::ok();
  int r = pidfd_.valid() ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0))
                         : ::kill(pid_, signal);
  // ESRCH means there is no such process left to signal, which counts as success.
  if (r != 0 && errno != ESRCH) return Status::fromErrno("kill " + std::to_string(pid_));
  return Status::ok();
}

}  // namespace tarsel
