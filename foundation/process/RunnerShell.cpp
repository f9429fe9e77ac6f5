/*
 * Ties a run to its job and to the stops that may meet it. beginAttempt publishes the run under mu
 * and launch starts it, while a stop marks the generations reached so far, also under mu, and
 * signals the run afterwards. As both sides take the same lock, a stop either finds the new run or
 * leaves a mark that beginAttempt sees. Waiters judge the current run again at each wake.
 */
#include "foundation/process/RunnerShell.h"

#include <cerrno>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/EngineArguments.h"

namespace tarsel {

RunnerShell::RunnerShell(Clock& clock, Spawner& spawner, int stopSignal)
    : clock_(clock), spawner_(spawner), stopSignal_(stopSignal) {}

std::shared_ptr<ProcessRun> RunnerShell::beginAttempt(std::optional<std::uint64_t> gen) {
  auto processRun = std::make_shared<ProcessRun>(spawner_, clock_);
  {
    MutexLock g(mu);
    run = processRun;
    // After a stop at job 3, stoppedUpTo_ is 3: a retry of job 3 is killed here, while job 4
    // compares 3 >= 4 and may launch.
    if (gen && stoppedUpTo_ >= *gen) (void)processRun->kill(stopSignal_);  // stopped before the launch
  }
  cv_.notify_all();
  return processRun;
}

Status RunnerShell::launch(ProcessRun& processRun, const ProcessRunSpec& spec, std::string_view what,
                           std::string* failureText) {
  Status started = processRun.start(spec);
  if (started) {
    MutexLock g(mu);
    pid = processRun.pid();
  } else if (started.errorNumber() != ECANCELED) {
    // The listener judges the run by its texts: it must hear why there was none.
    std::string text = std::string(what) + " launch failed: " + started.message();
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        text + " : " + EngineArguments::maskedCommandLine(spec.arguments), true);
    if (failureText) *failureText = std::move(text);
  }
  return started;
}

std::shared_ptr<ProcessRun> RunnerShell::markStopped(bool silence) {
  MutexLock g(mu);
  // Jobs count from 1 and the marks start at 0, so a first job does not begin as stopped.
  stoppedUpTo_ = generation;
  if (silence) silencedUpTo_ = generation;
  return run;
}

bool RunnerShell::stop(bool silence) {
  std::shared_ptr<ProcessRun> current = markStopped(silence);
  const bool hadProcess = current && current->pid() > 0;
  if (current) (void)current->kill(stopSignal_);
  return hadProcess;
}

void RunnerShell::shutdown(CallbackGateBase& gate) {
  std::shared_ptr<ProcessRun> current = markStopped(true);
  // The flag is set before the wake, so a pause that wakes finds its end condition true. The kill
  // comes before the thread's shutdown, which may join and would otherwise wait for the child to
  // end by itself.
  closed_ = true;
  gate.close(thread_.isCurrent());
  pauses_.wake();
  if (current) (void)current->kill(stopSignal_);
  thread_.shutdown();
}

bool RunnerShell::stoppedSince(std::uint64_t gen) const {
  MutexLock g(mu);
  return stoppedUpTo_ >= gen;
}

bool RunnerShell::silencedSince(std::uint64_t gen) const {
  MutexLock g(mu);
  return silencedUpTo_ >= gen;
}

void RunnerShell::pause(Clock::Duration d) {
  pauses_.pause(clock_, d, [this] { return closed_.load(); });
}

bool RunnerShell::processRunning() const {
  MutexLock g(mu);
  return processRunningLocked();
}

bool RunnerShell::processRunningLocked() const { return run && run->started() && !run->hasExited(); }

void RunnerShell::waitUntilExit() {
  MutexLock lk(mu);
  cv_.wait(lk.native(), [this] {
    mu.assertHeld();
    if (!run) return !running;
    return run->started() ? run->hasExited() : run->killedByUs();
  });
}

bool RunnerShell::waitUntilExitFor(std::chrono::milliseconds limit) {
  MutexLock lk(mu);
  return cv_.wait_for(lk.native(), limit, [this] {
    mu.assertHeld();
    if (!run) return !running;
    return run->started() ? run->hasExited() : run->killedByUs();
  });
}

int RunnerShell::terminationStatus() const {
  MutexLock g(mu);
  if (run && !run->hasExited()) return 0;
  return lastStatus;
}

}  // namespace tarsel
