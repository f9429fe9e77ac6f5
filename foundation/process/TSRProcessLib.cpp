#include "foundation/process/TSRProcessLib.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/CallbackGate.h"
#include "foundation/process/ClockPause.h"
#include "foundation/process/LineDecoder.h"
#include "foundation/process/ProcessRun.h"
#include "foundation/process/RunnerThread.h"

namespace tarsel {

namespace {
constexpr auto kFinishDelay = std::chrono::seconds(1);
constexpr auto kHalt = std::chrono::milliseconds(20);
}  // namespace

struct TSRProcessLib::Impl {
  Impl(TSRProcessLib* o, TSRProcessLibController* c, Clock& cl, Spawner& sp) : gate(o, c), clock(cl), spawner(sp) {}

  void runJob(std::uint64_t gen);

  CallbackGate<TSRProcessLib, TSRProcessLibController> gate;
  Clock& clock;
  Spawner& spawner;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> arguments;  // guarded by mu (and all below)
  std::optional<Environment> environment;
  bool shouldCallFinish = true;
  bool runningFlag = false;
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

  RunnerThread thread;
};

void TSRProcessLib::Impl::runJob(std::uint64_t gen) {
  if (gate.closed()) return;
  ProcessRunSpec spec;
  auto processRun = std::make_shared<ProcessRun>(spawner, clock);
  {
    std::lock_guard<std::mutex> g(mu);
    spec.arguments = arguments;
    spec.environment = environment;
    counters[0] = 0;
    pid = 0;
    run = processRun;
    if (stoppedUpTo >= gen) (void)processRun->kill(SIGKILL);
  }
  cv.notify_all();
  spec.pipeStdout = spec.pipeStderr = true;
  Status started = processRun->start(spec);
  if (started) {
    std::lock_guard<std::mutex> g(mu);
    pid = processRun->pid();
  } else if (started.errorNumber() != ECANCELED) {
    const std::string text = "Process launch failed: " + started.message();
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        text + " : " + EngineArguments::maskedCommandLine(spec.arguments), true);
    gate.deliver([&](TSRProcessLibController& c, TSRProcessLib& o) { c.getError(text + "\n", o); });
  }

  if (started) {
    LineDecoder outLines, errLines;
    processRun->pumpPipes([&](OutputStream stream, std::string_view bytes) {
      if (stream == OutputStream::Stdout) {
        std::string lines = outLines.feed(bytes);
        if (!lines.empty())
          gate.deliver([&](TSRProcessLibController& c, TSRProcessLib& o) { c.updateProgress(lines, o); });
      } else {
        std::string lines = errLines.feed(bytes);
        if (!lines.empty())
          gate.deliver([&](TSRProcessLibController& c, TSRProcessLib& o) { c.getError(lines, o); });
      }
    });
    // A last line without its "\n" still belongs to the output.
    if (outLines.hasRemainder()) {
      std::string rest = outLines.takeRemainder() + "\n";
      gate.deliver([&](TSRProcessLibController& c, TSRProcessLib& o) { c.updateProgress(rest, o); });
    }
    if (errLines.hasRemainder()) {
      std::string rest = errLines.takeRemainder() + "\n";
      gate.deliver([&](TSRProcessLibController& c, TSRProcessLib& o) { c.getError(rest, o); });
    }
    pause(kHalt);
  }

  bool finish;
  {
    std::lock_guard<std::mutex> g(mu);
    lastStatus = processRun->exitStatus().terminationStatus();
    finish = shouldCallFinish && gate.listener();
    runningFlag = false;
    arguments.clear();
    run.reset();
  }
  processRun.reset();  // the process handle, and a private argument file with it
  cv.notify_all();
  if (finish && !gate.closed()) {
    pause(kFinishDelay);
    gate.deliver([](TSRProcessLibController& c, TSRProcessLib& o) { c.processFinishedOfEngine(o); });
  }
}

TSRProcessLib::TSRProcessLib(TSRProcessLibController* controller, Clock& clock, Spawner& spawner)
    : impl_(std::make_shared<Impl>(this, controller, clock, spawner)) {}

TSRProcessLib::~TSRProcessLib() {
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

void TSRProcessLib::setArguments(std::vector<std::string> arguments) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->arguments = std::move(arguments);
}
std::vector<std::string> TSRProcessLib::arguments() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->arguments;
}
void TSRProcessLib::setEnvironment(Environment environment) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->environment = std::move(environment);
}
void TSRProcessLib::setFinishCall(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->shouldCallFinish = on;
}

void TSRProcessLib::startProcess() {
  std::uint64_t gen;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    gen = ++impl_->generation;
    impl_->runningFlag = true;
    impl_->shouldCallFinish = true;
  }
  std::shared_ptr<Impl> impl = impl_;
  impl_->thread.post([impl, gen] { impl->runJob(gen); });
}

void TSRProcessLib::stopProcess() {
  std::shared_ptr<ProcessRun> run;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stoppedUpTo = impl_->generation;
    run = impl_->run;
  }
  if (run) (void)run->kill(SIGKILL);
}
void TSRProcessLib::stopProcessForRestore() { stopProcess(); }

bool TSRProcessLib::isRunning() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->run && impl_->run->started() && !impl_->run->hasExited();
}
bool TSRProcessLib::IsOperationIsRunning() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->runningFlag;
}
void TSRProcessLib::SetIsOperationIsRunning(bool running) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->runningFlag = running;
}
void TSRProcessLib::waitUntilExit() {
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->cv.wait(lk, [this] {
    const auto& run = impl_->run;
    if (!run) return !impl_->runningFlag;
    return run->started() ? run->hasExited() : run->killedByUs();
  });
}
int TSRProcessLib::terminationStatus() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->run && !impl_->run->hasExited()) return 0;
  return impl_->lastStatus;
}
pid_t TSRProcessLib::processId() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->pid;
}
void TSRProcessLib::haltforamoment() { impl_->pause(kHalt); }

#define TARSEL_COUNTER(getter, setter, index) \
  double TSRProcessLib::getter() const {      \
    std::lock_guard<std::mutex> g(impl_->mu); \
    return impl_->counters[index];            \
  }                                           \
  void TSRProcessLib::setter(double v) {      \
    std::lock_guard<std::mutex> g(impl_->mu); \
    impl_->counters[index] = v;               \
  }
TARSEL_COUNTER(cumulativeSizeForSession, setCumulativeSizeForSession, 0)
TARSEL_COUNTER(cumulativeSizeTillPrevSession, setCumulativeSizeTillPrevSession, 1)
TARSEL_COUNTER(cumalativeIncrimaentalSkipSize, setCumalativeIncrimaentalSkipSize, 2)
TARSEL_COUNTER(cumulativeIncrimaentalSkipSizeTillPrevSession, setCumulativeIncrimaentalSkipSizeTillPrevSession, 3)
#undef TARSEL_COUNTER

}  // namespace tarsel
