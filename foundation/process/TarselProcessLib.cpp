#include "foundation/process/TarselProcessLib.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/CallbackGate.h"
#include "foundation/process/ClockPause.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/EngineOutputFiles.h"
#include "foundation/process/EngineRetryRule.h"
#include "foundation/process/ProcessRun.h"
#include "foundation/process/RunnerThread.h"

namespace tarsel {

namespace {
constexpr auto kTailInterval = std::chrono::seconds(1);
constexpr auto kEndPause = std::chrono::seconds(1);
}  // namespace

struct TarselProcessLib::Impl {
  Impl(TarselProcessLib* o, TarselProcessLibController* c, Clock& cl, Spawner& sp)
      : gate(o, c), controller(c), clock(cl), spawner(sp) {}

  template <class F>
  void deliver(F&& f) {
    gate.deliver(std::forward<F>(f));
  }

  void runJob(std::uint64_t generation);
  bool stoppedSince(std::uint64_t generation) const {
    std::lock_guard<std::mutex> g(mu);
    return stoppedUpTo >= generation;
  }

  CallbackGate<TarselProcessLib, TarselProcessLibController> gate;
  TarselProcessLibController* const controller;
  Clock& clock;
  Spawner& spawner;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> arguments;  // guarded by mu (and all below)
  std::optional<Environment> environment;
  std::string outPath, errPath, argPath, serverName, serverIP, accountPort;
  bool utf8 = false;
  bool cancelled = false;
  bool shouldCallFinish = true;
  bool runningFlag = false;
  int retryCount = 0;
  pid_t pid = 0;
  int lastStatus = 0;
  double counters[4] = {0, 0, 0, 0};
  std::shared_ptr<ProcessRun> run;
  std::uint64_t generation = 0;
  std::uint64_t stoppedUpTo = 0;

  // A pause of clock time that ends early once the runner is gone.
  void pause(Clock::Duration d) { pauses.pause(clock, d, [this] { return gate.closed(); }); }
  void wakePauses() { pauses.wake(); }
  ClockPause pauses;

  RunnerThread thread;  // last: goes first, while the rest still stands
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
      std::lock_guard<std::mutex> g(mu);
      runningFlag = true;
      counters[0] = 0;
      args = arguments;
      env = environment;
      argFileMode = utf8;
      files.setPaths(outPath, errPath);
      pid = 0;
    }
    EngineFailure failure;
    ProcessRunSpec spec;
    spec.environment = env;
    if (argFileMode && args.size() >= 2)
      spec.arguments = {args.front(), std::string(EngineArguments::kArgumentFileOption) + args.back()};
    else
      spec.arguments = args;

    auto processRun = std::make_shared<ProcessRun>(spawner, clock);
    {
      std::lock_guard<std::mutex> g(mu);
      run = processRun;
      if (stoppedUpTo >= gen) (void)processRun->kill(SIGKILL);  // stopped before the launch
    }
    cv.notify_all();
    Status started = processRun->start(spec);
    if (started) {
      std::lock_guard<std::mutex> g(mu);
      pid = processRun->pid();
    } else if (started.errorNumber() != ECANCELED) {
      // The controller judges the run by its texts: it must hear why there was none.
      const std::string text = "Engine launch failed: " + started.message();
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          text + " : " + EngineArguments::maskedCommandLine(spec.arguments), true);
      deliver([&](TarselProcessLibController& c, TarselProcessLib& o) { c.getError(text + "\n", o); });
    }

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
    cv.notify_all();  // waitUntilExit

    bool wasCancelled;
    {
      std::lock_guard<std::mutex> g(mu);
      wasCancelled = cancelled;
      lastStatus = processRun->exitStatus().terminationStatus();
    }
    if (started && !wasCancelled) pause(kEndPause);
    if (gate.closed()) return;

    // End of the run.
    handOn(files.finish());
    files.close();
    const bool stoppedByUs = processRun->killedByUs() || stoppedSince(gen);
    bool retry, finish;
    std::vector<std::string> retryArgs;
    std::string argFile;
    {
      std::lock_guard<std::mutex> g(mu);
      retry = retryCount < EngineRetryRule::kMaxRetries && failure.any() && !stoppedByUs && !cancelled;
      finish = shouldCallFinish && controller;
      if (!retry && finish) arguments.clear();
      runningFlag = false;
      run.reset();
      argFile = argPath;
      retryArgs = arguments;
    }
    cv.notify_all();
    processRun.reset();  // the process handle, and a private argument file with it
    files.removeFiles();
    if (!argFile.empty()) ::unlink(argFile.c_str());

    if (retry) {
      EngineRetryPlan plan;
      bool argMode;
      {
        std::lock_guard<std::mutex> g(mu);
        ++retryCount;
        argMode = utf8;
        std::vector<std::string> options;
        if (retryArgs.size() > 1)
          options.assign(retryArgs.begin() + 1, retryArgs.end() - (argMode && retryArgs.size() > 1 ? 1 : 0));
        plan = EngineRetryRule::plan(options, failure, serverName, serverIP, accountPort);
        if (plan.relaunch) {
          runningFlag = true;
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
        pause(kEndPause);
        deliver([](TarselProcessLibController& c, TarselProcessLib& o) { c.processFinishedOfEngine(o); });
      }
      return;
    }
    if (finish) {
      if (!wasCancelled) pause(kEndPause);
      deliver([](TarselProcessLibController& c, TarselProcessLib& o) { c.processFinishedOfEngine(o); });
    }
    return;
  }
}

TarselProcessLib::TarselProcessLib(TarselProcessLibController* controller, Clock& clock, Spawner& spawner)
    : impl_(std::make_shared<Impl>(this, controller, clock, spawner)) {}

TarselProcessLib::~TarselProcessLib() {
  std::shared_ptr<ProcessRun> run;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stoppedUpTo = impl_->generation;
    run = impl_->run;
  }
  impl_->gate.close(impl_->thread.isCurrent());
  impl_->wakePauses();
  if (run) (void)run->kill(SIGKILL);
  // Waits for the current job (it ends quickly now), unless this is that job.
  impl_->thread.shutdown();
}

void TarselProcessLib::setArguments(std::vector<std::string> arguments) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->arguments = std::move(arguments);
}
std::vector<std::string> TarselProcessLib::arguments() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->arguments;
}
void TarselProcessLib::setEnvironment(Environment environment) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->environment = std::move(environment);
}
void TarselProcessLib::setOutDataText(std::string path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->outPath = std::move(path);
}
void TarselProcessLib::setErrorDataText(std::string path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->errPath = std::move(path);
}
void TarselProcessLib::setArgDataText(std::string path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->argPath = std::move(path);
}
void TarselProcessLib::setServerName(std::optional<std::string> name) {
  if (!name) return;
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->serverName = std::move(*name);
}
void TarselProcessLib::setServerIP(std::optional<std::string> ip) {
  if (!ip) return;
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->serverIP = std::move(*ip);
}
void TarselProcessLib::setAccountPort(std::string portOption) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->accountPort = std::move(portOption);
}
void TarselProcessLib::setIsUtf8Commnd(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->utf8 = on;
}
void TarselProcessLib::setIsCancelled(bool cancelled) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cancelled = cancelled;
}
void TarselProcessLib::setFinishCall(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->shouldCallFinish = on;
}

void TarselProcessLib::startProcess() {
  std::uint64_t gen;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    gen = ++impl_->generation;
    impl_->retryCount = 0;  // each run has its own three retries
    impl_->runningFlag = true;
    impl_->shouldCallFinish = true;
  }
  std::shared_ptr<Impl> impl = impl_;
  impl_->thread.post([impl, gen] { impl->runJob(gen); });
}

namespace {
void stopRunner(TarselProcessLib::Impl& impl, bool cleanUp);
}

void TarselProcessLib::stopProcess() { stopRunner(*impl_, true); }
void TarselProcessLib::stopProcessForRestore() { stopRunner(*impl_, true); }
void TarselProcessLib::stopProcessForDedup() { stopRunner(*impl_, false); }

namespace {
void stopRunner(TarselProcessLib::Impl& impl, bool cleanUp) {
  std::shared_ptr<ProcessRun> run;
  {
    std::lock_guard<std::mutex> g(impl.mu);
    impl.stoppedUpTo = impl.generation;
    run = impl.run;
  }
  const bool hadProcess = run && run->pid() > 0;
  if (run) (void)run->kill(SIGKILL);
  if (!hadProcess && cleanUp) {
    // Called from the caller's thread, as the stop itself.
    if (impl.controller && !impl.gate.closed()) impl.controller->cleanUpSection();
  }
}
}  // namespace

bool TarselProcessLib::isRunning() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->runningFlag || (impl_->run && impl_->run->started() && !impl_->run->hasExited());
}
bool TarselProcessLib::IsOperationIsRunning() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->runningFlag;
}
void TarselProcessLib::SetIsOperationIsRunning(bool running) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->runningFlag = running;
}

void TarselProcessLib::waitUntilExit() {
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->cv.wait(lk, [this] {
    const auto& run = impl_->run;
    if (!run) return !impl_->runningFlag;
    return run->started() ? run->hasExited() : run->killedByUs();
  });
}

int TarselProcessLib::terminationStatus() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->run && !impl_->run->hasExited()) return 0;
  return impl_->lastStatus;
}
pid_t TarselProcessLib::processId() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->pid;
}
int TarselProcessLib::retryCount() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->retryCount;
}

#define TARSEL_COUNTER(getter, setter, index)            \
  double TarselProcessLib::getter() const {              \
    std::lock_guard<std::mutex> g(impl_->mu);            \
    return impl_->counters[index];                       \
  }                                                      \
  void TarselProcessLib::setter(double v) {              \
    std::lock_guard<std::mutex> g(impl_->mu);            \
    impl_->counters[index] = v;                          \
  }
TARSEL_COUNTER(cumulativeSizeForSession, setCumulativeSizeForSession, 0)
TARSEL_COUNTER(cumulativeSizeTillPrevSession, setCumulativeSizeTillPrevSession, 1)
TARSEL_COUNTER(cumalativeIncrimaentalSkipSize, setCumalativeIncrimaentalSkipSize, 2)
TARSEL_COUNTER(cumulativeIncrimaentalSkipSizeTillPrevSession, setCumulativeIncrimaentalSkipSizeTillPrevSession, 3)
#undef TARSEL_COUNTER

}  // namespace tarsel
