#pragma once
// RunnerShell: what every runner of a child process keeps around its runs
// (the runner's own thread, the current run, the marks of the stops, the
// pauses of Clock time) and the steps they all take the same way:
//
//  - a stop that comes before the launch keeps the run from launching;
//  - a launch that fails for any other reason is traced with the masked
//    command line, and its text handed back for the runner's listener;
//  - a stop marks every job started so far, so a runner never retries or
//    relaunches what was stopped;
//  - the runner's destructor stops the run, closes its callback gate, ends
//    its pauses early and lets go of the thread at once.
//
// The runners (TSRProcessLib, TarselProcessLib, TSCommandExcecuter) keep what
// differs: how they read the child, when they retry, whom they tell.
//
// Threads: beginAttempt, launch and the pauses run on the thread that drives
// the run; everything else may be called from any thread. A runner keeps its
// own settings under `mu` as well.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/process/CallbackGate.h"
#include "foundation/process/ClockPause.h"
#include "foundation/process/ProcessRun.h"
#include "foundation/process/RunnerThread.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class RunnerShell {
 public:
  // The pause (Clock time) before a runner tells its listener that a run is
  // over, so the last texts of the run are handled first.
  static constexpr Clock::Duration kEndPause = std::chrono::seconds(1);
  // The short pause after the streams of a run have ended.
  static constexpr Clock::Duration kHalt = std::chrono::milliseconds(20);

  // `stopSignal`: what a stop sends the child (SIGKILL for the engine runs
  // that write files, SIGTERM for the short commands).
  RunnerShell(Clock& clock, Spawner& spawner, int stopSignal);
  RunnerShell(const RunnerShell&) = delete;
  RunnerShell& operator=(const RunnerShell&) = delete;

  Clock& clock() { return clock_; }

  // A new run object for the job `generation`, made the current run. When
  // `generation` is given and a stop came since the job was started, the run
  // is stopped at once (it then never launches). None: the caller's own
  // thread waits for the run, so there is no earlier stop to look at.
  std::shared_ptr<ProcessRun> beginAttempt(std::optional<std::uint64_t> generation);
  // Starts `run`. When the start fails, other than for a stop that came
  // first, the failure is traced with the masked command line and
  // `failureText` gets "<what> launch failed: <reason>".
  Status launch(ProcessRun& run, const ProcessRunSpec& spec, std::string_view what, std::string* failureText);

  // A new job (one start of the runner): its generation, with a fresh count
  // of retries (each job has its own).
  std::uint64_t beginJob() TARSEL_REQUIRES(mu) {
    retries = 0;
    return ++generation;
  }
  int retryCount() const {
    MutexLock g(mu);
    return retries;
  }

  // Marks every job started so far stopped (and, with `silence`, silenced: no
  // end of run follows) and sends the stop signal to the current run. True
  // when that run had a process.
  bool stop(bool silence);
  bool stoppedSince(std::uint64_t generation) const;
  bool silencedSince(std::uint64_t generation) const;

  // The destructor's part: stop and silence the run, close `gate`, end the
  // pauses and let go of the thread (waiting for the current job unless this
  // is that job).
  void shutdown(CallbackGateBase& gate);

  // Queues a job on the runner's thread.
  void post(std::function<void()> job) { thread_.post(std::move(job)); }
  // A pause of Clock time that ends early once the runner is gone.
  void pause(Clock::Duration d);

  // The current run has a process that has not exited yet.
  bool processRunning() const;
  bool processRunningLocked() const TARSEL_REQUIRES(mu);
  // Blocks until the current run's process has ended (or the run was stopped
  // before its launch); without a current run, until `running` is cleared.
  void waitUntilExit();
  // The same, for at most `limit` of real time: whether it ended.
  bool waitUntilExitFor(std::chrono::milliseconds limit);
  // The last run's exit status (or signal number); 0 while a run goes on.
  int terminationStatus() const;
  // Wakes waitUntilExit after a change of the state below.
  void notify() { cv_.notify_all(); }

  mutable Mutex mu;
  std::shared_ptr<ProcessRun> run TARSEL_GUARDED_BY(mu);
  std::uint64_t generation TARSEL_GUARDED_BY(mu) = 0;
  // The runner counts itself busy from startProcess until the run's end.
  bool running TARSEL_GUARDED_BY(mu) = false;
  pid_t pid TARSEL_GUARDED_BY(mu) = 0;
  // Retries of the current job so far.
  int retries TARSEL_GUARDED_BY(mu) = 0;
  int lastStatus TARSEL_GUARDED_BY(mu) = 0;

 private:
  std::shared_ptr<ProcessRun> markStopped(bool silence);

  Clock& clock_;
  Spawner& spawner_;
  const int stopSignal_;
  std::uint64_t stoppedUpTo_ TARSEL_GUARDED_BY(mu) = 0;
  std::uint64_t silencedUpTo_ TARSEL_GUARDED_BY(mu) = 0;
  std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  ClockPause pauses_;
  RunnerThread thread_;  // last: goes first, while the rest still stands
};

}  // namespace tarsel
