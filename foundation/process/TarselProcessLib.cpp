#include "foundation/process/TarselProcessLib.h"

#include <signal.h>
#include <unistd.h>

#include <functional>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/CallbackGate.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/EngineOutputFiles.h"
#include "foundation/process/EngineRetryRule.h"
#include "foundation/process/RunnerShell.h"

namespace tarsel {

namespace {
constexpr auto kTailInterval = std::chrono::seconds(1);
constexpr auto kEndPause = std::chrono::seconds(1);
}  // namespace

struct TarselProcessLib::Impl {
  Impl(TarselProcessLib* o, TarselProcessLibController* c, Clock& cl, Spawner& sp,
       std::shared_ptr<EngineSessionCounters::Values> sizes)
      : gate(o, c), controller(c), counters(std::move(sizes)), shell(cl, sp, SIGKILL) {}

  template <class F>
  void deliver(F&& f) {
    gate.deliver(std::forward<F>(f));
  }

  void runJob(std::uint64_t generation);

  CallbackGate<TarselProcessLib, TarselProcessLibController> gate;
  TarselProcessLibController* const controller;
  std::shared_ptr<EngineSessionCounters::Values> counters;
  // Guarded by shell.mu: the settings below.
  std::vector<std::string> arguments;
  std::optional<Environment> environment;
  std::string outPath, errPath, argPath, serverName, serverIP, accountPort;
  bool utf8 = false;
  bool cancelled = false;
  bool shouldCallFinish = true;
  int retryCount = 0;
  RunnerShell shell;  // last: its thread goes first, while the rest still stands
};

void TarselProcessLib::Impl::runJob(std::uint64_t gen) {
  if (gate.closed()) return;
  EngineOutputFiles files;
  for (;;) {
    // One attempt.
    std::vector<std::string> args;
    std::optional<Environment> env;
    bool argFileMode;
    {
      MutexLock g(shell.mu);
      shell.running = true;
      args = arguments;
      env = environment;
      argFileMode = utf8;
      files.setPaths(outPath, errPath);
      shell.pid = 0;
    }
    counters->set(EngineSessionCounters::kSessionSize, 0);
    EngineFailure failure;
    ProcessRunSpec spec;
    spec.environment = env;
    if (argFileMode && args.size() >= 2)
      spec.arguments = {args.front(), std::string(EngineArguments::kArgumentFileOption) + args.back()};
    else
      spec.arguments = args;

    std::shared_ptr<ProcessRun> processRun = shell.beginAttempt(gen);
    std::string failureText;
    Status started = shell.launch(*processRun, spec, "Engine", &failureText);
    if (!failureText.empty())
      deliver([&](TarselProcessLibController& c, TarselProcessLib& o) { c.getError(failureText + "\n", o); });

    // Hands one read of both files on, keeping back the texts that only ask for a retry.
    auto handOn = [&](const EngineOutputFiles::Text& t) {
      if (!t.error.empty()) {
        if (EngineRetryRule::isNameResolutionFailure(t.error))
          failure.nameResolution = true;
        else if (EngineRetryRule::isNetworkFailure(t.error))
          failure.network = true;
        else
          deliver([&](TarselProcessLibController& c, TarselProcessLib& o) { c.getError(t.error, o); });
      }
      if (!t.output.empty())
        deliver([&](TarselProcessLibController& c, TarselProcessLib& o) { c.updateProgress(t.output, o); });
    };

    if (started) processRun->waitWithTicks(kTailInterval, [&] { handOn(files.read()); });
    shell.notify();  // waitUntilExit

    bool wasCancelled;
    {
      MutexLock g(shell.mu);
      wasCancelled = cancelled;
      shell.lastStatus = processRun->exitStatus().terminationStatus();
    }
    if (started && !wasCancelled) shell.pause(kEndPause);
    if (gate.closed()) return;

    // End of the run.
    handOn(files.finish());
    files.close();
    const bool stoppedByUs = processRun->killedByUs() || shell.stoppedSince(gen);
    bool retry, finish;
    std::vector<std::string> retryArgs;
    std::string argFile;
    {
      MutexLock g(shell.mu);
      retry = retryCount < EngineRetryRule::kMaxRetries && failure.any() && !stoppedByUs && !cancelled;
      finish = shouldCallFinish && controller;
      if (!retry && finish) arguments.clear();
      shell.running = false;
      shell.run.reset();
      argFile = argPath;
      retryArgs = arguments;
    }
    shell.notify();
    processRun.reset();  // the process handle, and a private argument file with it
    files.removeFiles();
    if (!argFile.empty()) ::unlink(argFile.c_str());

    if (retry) {
      EngineRetryPlan plan;
      bool argMode;
      {
        MutexLock g(shell.mu);
        ++retryCount;
        argMode = utf8;
        std::vector<std::string> options;
        if (retryArgs.size() > 1)
          options.assign(retryArgs.begin() + 1, retryArgs.end() - (argMode && retryArgs.size() > 1 ? 1 : 0));
        plan = EngineRetryRule::plan(options, failure, serverName, serverIP, accountPort);
        if (plan.relaunch) {
          shell.running = true;
          shouldCallFinish = true;
          std::vector<std::string> next{retryArgs.front()};
          next.insert(next.end(), plan.options.begin(), plan.options.end());
          if (argMode) next.push_back(retryArgs.back());
          arguments = next;
        }
      }
      if (plan.relaunch) {
        if (argMode && !argFile.empty()) {
          Status st = EngineArguments::writeArgumentFile(argFile, plan.options);
          if (!st) MVBackupProgressLogger::progressLogger().logDaemonTrace("Engine argument file: " + st.message(), true);
        }
        MVBackupProgressLogger::progressLogger().logDaemonTrace(
            std::string("Engine retry after ") + (failure.nameResolution ? "name resolution" : "network") +
                " failure: " + EngineArguments::maskedCommandLine(plan.options),
            true);
        continue;
      }
      if (finish) {
        shell.pause(kEndPause);
        deliver([](TarselProcessLibController& c, TarselProcessLib& o) { c.processFinishedOfEngine(o); });
      }
      return;
    }
    if (finish) {
      if (!wasCancelled) shell.pause(kEndPause);
      deliver([](TarselProcessLibController& c, TarselProcessLib& o) { c.processFinishedOfEngine(o); });
    }
    return;
  }
}

TarselProcessLib::TarselProcessLib(TarselProcessLibController* controller, Clock& clock, Spawner& spawner)
    : impl_(std::make_shared<Impl>(this, controller, clock, spawner, sessionCounterValues())) {}

TarselProcessLib::~TarselProcessLib() { impl_->shell.shutdown(impl_->gate); }

void TarselProcessLib::setArguments(std::vector<std::string> arguments) {
  MutexLock g(impl_->shell.mu);
  impl_->arguments = std::move(arguments);
}
std::vector<std::string> TarselProcessLib::arguments() const {
  MutexLock g(impl_->shell.mu);
  return impl_->arguments;
}
void TarselProcessLib::setEnvironment(Environment environment) {
  MutexLock g(impl_->shell.mu);
  impl_->environment = std::move(environment);
}
void TarselProcessLib::setOutDataText(std::string path) {
  MutexLock g(impl_->shell.mu);
  impl_->outPath = std::move(path);
}
void TarselProcessLib::setErrorDataText(std::string path) {
  MutexLock g(impl_->shell.mu);
  impl_->errPath = std::move(path);
}
void TarselProcessLib::setArgDataText(std::string path) {
  MutexLock g(impl_->shell.mu);
  impl_->argPath = std::move(path);
}
void TarselProcessLib::setServerName(std::optional<std::string> name) {
  if (!name) return;
  MutexLock g(impl_->shell.mu);
  impl_->serverName = std::move(*name);
}
void TarselProcessLib::setServerIP(std::optional<std::string> ip) {
  if (!ip) return;
  MutexLock g(impl_->shell.mu);
  impl_->serverIP = std::move(*ip);
}
void TarselProcessLib::setAccountPort(std::string portOption) {
  MutexLock g(impl_->shell.mu);
  impl_->accountPort = std::move(portOption);
}
void TarselProcessLib::setIsUtf8Commnd(bool on) {
  MutexLock g(impl_->shell.mu);
  impl_->utf8 = on;
}
void TarselProcessLib::setIsCancelled(bool cancelled) {
  MutexLock g(impl_->shell.mu);
  impl_->cancelled = cancelled;
}
void TarselProcessLib::setFinishCall(bool on) {
  MutexLock g(impl_->shell.mu);
  impl_->shouldCallFinish = on;
}

void TarselProcessLib::startProcess() {
  std::uint64_t gen;
  {
    MutexLock g(impl_->shell.mu);
    gen = ++impl_->shell.generation;
    impl_->retryCount = 0;  // each run has its own three retries
    impl_->shell.running = true;
    impl_->shouldCallFinish = true;
  }
  std::shared_ptr<Impl> impl = impl_;
  impl_->shell.post([impl, gen] { impl->runJob(gen); });
}

namespace {
void stopRunner(TarselProcessLib::Impl& impl, bool cleanUp);
}

void TarselProcessLib::stopProcess() { stopRunner(*impl_, true); }
void TarselProcessLib::stopProcessForRestore() { stopRunner(*impl_, true); }
void TarselProcessLib::stopProcessForDedup() { stopRunner(*impl_, false); }

namespace {
void stopRunner(TarselProcessLib::Impl& impl, bool cleanUp) {
  const bool hadProcess = impl.shell.stop(false);
  if (!hadProcess && cleanUp) {
    // Called from the caller's thread, as the stop itself.
    if (impl.controller && !impl.gate.closed()) impl.controller->cleanUpSection();
  }
}
}  // namespace

bool TarselProcessLib::isRunning() const {
  MutexLock g(impl_->shell.mu);
  return impl_->shell.running || (impl_->shell.run && impl_->shell.run->started() && !impl_->shell.run->hasExited());
}
bool TarselProcessLib::IsOperationIsRunning() const {
  MutexLock g(impl_->shell.mu);
  return impl_->shell.running;
}
void TarselProcessLib::SetIsOperationIsRunning(bool running) {
  MutexLock g(impl_->shell.mu);
  impl_->shell.running = running;
}

void TarselProcessLib::waitUntilExit() { impl_->shell.waitUntilExit(); }
int TarselProcessLib::terminationStatus() const { return impl_->shell.terminationStatus(); }
pid_t TarselProcessLib::processId() const {
  MutexLock g(impl_->shell.mu);
  return impl_->shell.pid;
}
int TarselProcessLib::retryCount() const {
  MutexLock g(impl_->shell.mu);
  return impl_->retryCount;
}

}  // namespace tarsel
