/*
 * Runs one engine process per start and turns the text it writes to its output and error files
 * into calls on a delegate. startProcess does the whole run on its caller's thread: it copies the
 * settings, launches, passes on new text at each tick, reads the files a last time and ends in
 * completeTask, which reports the finish. Other threads may stop or query the run meanwhile.
 * Shared state is guarded by mu_, and the delegate is called with the lock released, so it can
 * call back in. Arguments must be set again before each start.
 */
#include "daemon/operations/engine/TarselCoreOperationProcessLib.h"

#include <signal.h>

#include <cerrno>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {
constexpr auto kReadInterval = std::chrono::seconds(1);
// Lets the engine's last writes reach the disk before the final read.
constexpr auto kEndPause = std::chrono::seconds(1);
}  // namespace

TarselCoreOperationProcessLib::TarselCoreOperationProcessLib(Clock& clock, Spawner& spawner)
    : clock_(clock), spawner_(spawner) {}

TarselCoreOperationProcessLib::TarselCoreOperationProcessLib(TarselCoreOperationProcessLibProtocol* delegate,
                                                             Clock& clock, Spawner& spawner)
    : clock_(clock), spawner_(spawner), delegate_(delegate) {}

TarselCoreOperationProcessLib::~TarselCoreOperationProcessLib() {
  std::shared_ptr<ProcessRun> task;
  {
    MutexLock g(mu_);
    task = task_;
  }
  // Null when no run is in progress or completeTask has already let go of the handle.
  if (task) (void)task->kill(SIGKILL);
}

// Null is allowed: later text is then dropped and the end goes unreported. A call already using
// the old pointer still goes through.
void TarselCoreOperationProcessLib::setOperationDelegate(TarselCoreOperationProcessLibProtocol* delegate) {
  MutexLock g(mu_);
  delegate_ = delegate;
}
TarselCoreOperationProcessLibProtocol* TarselCoreOperationProcessLib::delegate() const {
  MutexLock g(mu_);
  return delegate_;
}
void TarselCoreOperationProcessLib::setArguments(std::vector<std::string> arguments) {
  MutexLock g(mu_);
  arguments_ = std::move(arguments);
}
std::vector<std::string> TarselCoreOperationProcessLib::arguments() const {
  MutexLock g(mu_);
  return arguments_;
}
void TarselCoreOperationProcessLib::setEnvironment(std::optional<Environment> environment) {
  MutexLock g(mu_);
  environment_ = std::move(environment);
}
void TarselCoreOperationProcessLib::setWorkingDirectory(std::string folder) {
  MutexLock g(mu_);
  workingDirectory_ = std::move(folder);
}
void TarselCoreOperationProcessLib::setRunAs(std::optional<ChildCredentials> credentials) {
  MutexLock g(mu_);
  runAs_ = std::move(credentials);
}

void TarselCoreOperationProcessLib::setOutDataFilePath(std::string path) {
  MutexLock g(mu_);
  outDataFilePath_ = std::move(path);
}
void TarselCoreOperationProcessLib::setErrorDataFilePath(std::string path) {
  MutexLock g(mu_);
  errorDataFilePath_ = std::move(path);
}

// Errors go first, so the delegate knows of a failure before it sees output from the same read.
void TarselCoreOperationProcessLib::deliver(const EngineOutputFiles::Text& text) {
  TarselCoreOperationProcessLibProtocol* d = delegate();
  if (!d) return;
  if (!text.error.empty()) d->taskDidReceiveError(text.error, *this);
  if (!text.output.empty()) d->taskDidReceiveData(text.output, *this);
}

void TarselCoreOperationProcessLib::startProcess() {
  ProcessRunSpec request;
  std::shared_ptr<ProcessRun> task = std::make_shared<ProcessRun>(spawner_, clock_);
  EngineOutputFiles files;
  bool refused = false;
  {
    MutexLock g(mu_);
    refused = stopped_;
    // Must be cleared for each run, or completeTask would return at once and the end would never
    // be reported.
    didCompleteTask_ = false;
    isOperationRunning_ = true;
    taskDidTerminate_ = false;
    processId_ = 0;
    lastStatus_ = 0;
    lastUnexpectedSignal_ = 0;
    // The run works on these copies, so a setter called from here on does not change it.
    request.arguments = arguments_;
    request.environment = environment_;
    request.workingDirectory = workingDirectory_;
    request.runAs = runAs_;
    request.dieWithParent = true;
    if (runAs_) request.handedFiles = EngineArguments::handedFileOptions();
    files.setPaths(outDataFilePath_, errorDataFilePath_);
    // Published in the same locked section that reads stopped_, which leaves no gap: an earlier
    // stop sets refused, a later one finds this handle and kills it.
    task_ = task;
    if (stopped_) (void)task->kill(SIGKILL);  // keeps it from launching
  }
  if (refused) {
    // No run: the files at the paths are not this run's (the engine that
    // takes the list over may already write them), so they are neither read
    // nor removed; only the end is reported, after the pause as any end.
    TarselCoreOperationProcessLibProtocol* d = delegate();
    completeTask(files, d ? d->taskCancelledDuringExecution() : false, false);
    return;
  }
  // What a retained earlier run left in the files is not this run's.
  files.skipExisting();

  Status started = request.arguments.empty() ? Status::error("no engine executable", EINVAL) : task->start(request);
  if (started) {
    MutexLock g(mu_);
    processId_ = task->pid();
  } else if (started.errorNumber() != ECANCELED) {
    // The engine operation judges a run by its texts: it must hear why there was none.
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "Engine launch failed: " + started.message() + " : " + EngineArguments::maskedCommandLine(request.arguments),
        true);
    EngineOutputFiles::Text why;
    why.error = "Engine launch failed: " + started.message() + "\n";
    deliver(why);
  }

  if (started) task->waitWithTicks(kReadInterval, [&] { deliver(files.read()); });

  {
    MutexLock g(mu_);
    taskDidTerminate_ = true;
    // A failed launch also gives 0, so only the delivered error text tells it from a clean exit.
    lastStatus_ = started ? task->exitStatus().terminationStatus() : 0;
    if (started) {
      const ExitStatus end = task->exitStatus();
      // An engine that crashes with SIGSEGV leaves 11 here; one ended by stopProcess leaves 0.
      if (end.signaled && !task->killedByUs() && !stopped_) lastUnexpectedSignal_ = end.signal;
    }
  }
  TarselCoreOperationProcessLibProtocol* d = delegate();
  // Asked once and used for both pauses: a normal run reports its end about 2 seconds after the
  // exit, a failed launch after 1, a cancelled run without either pause.
  const bool cancelled = d ? d->taskCancelledDuringExecution() : false;
  if (started && !cancelled) clock_.sleepFor(kEndPause);
  deliver(files.finishWholeRecords());
  completeTask(files, cancelled, true);
}

void TarselCoreOperationProcessLib::completeTask(EngineOutputFiles& files, bool cancelled, bool ownFiles) {
  {
    MutexLock g(mu_);
    if (didCompleteTask_) return;
    didCompleteTask_ = true;
  }
  std::shared_ptr<ProcessRun> task;
  {
    MutexLock g(mu_);
    // From here stopProcess finds nothing to kill and terminationStatus answers from lastStatus_.
    task.swap(task_);
  }
  task.reset();  // the process handle, and a private argument file with it
  files.close();
  if (!cancelled) clock_.sleepFor(kEndPause);
  if (ownFiles && !MVUtility::shouldRetainCoreOperationFiles()) files.removeFiles();
  // Running until the files are gone: a run that takes the same list over
  // waits for that (isRunning()), or this removal would take its files.
  {
    MutexLock g(mu_);
    isOperationRunning_ = false;
    // A start without new arguments takes the EINVAL path; the file paths, environment and
    // credentials stay set.
    arguments_.clear();
    taskDidTerminate_ = false;
    workingDirectory_.clear();
  }
  // Comes last, so isRunning() is already false when the delegate hears of the end.
  if (TarselCoreOperationProcessLibProtocol* d = delegate()) d->taskDidFinishedForEngine(*this);
}

// Does not wait for the end, which startProcess still reports. The stop is lasting: stopped_ is
// not reset, so later starts are refused.
void TarselCoreOperationProcessLib::stopProcess() {
  std::shared_ptr<ProcessRun> task;
  {
    MutexLock g(mu_);
    stopped_ = true;
    task = task_;
  }
  if (task) (void)task->kill(SIGKILL);
}

bool TarselCoreOperationProcessLib::isRunning() const {
  MutexLock g(mu_);
  if (isOperationRunning_) return true;
  return task_ && task_->started() && !task_->hasExited();
}

// Gives 0 while the process runs, so 0 means success only after the end.
int TarselCoreOperationProcessLib::terminationStatus() const {
  MutexLock g(mu_);
  if (task_ && task_->started() && !task_->hasExited()) return 0;
  if (task_ && task_->hasExited()) return task_->exitStatus().terminationStatus();
  return lastStatus_;
}

int TarselCoreOperationProcessLib::unexpectedEndSignal() const {
  MutexLock g(mu_);
  return lastUnexpectedSignal_;
}

// Keeps the last run's id after its exit, until the next start sets it to 0.
pid_t TarselCoreOperationProcessLib::processId() const {
  MutexLock g(mu_);
  return processId_;
}

}  // namespace tarsel
