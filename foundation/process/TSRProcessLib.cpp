#include "foundation/process/TSRProcessLib.h"

#include <signal.h>

#include <optional>

#include "foundation/process/CallbackGate.h"
#include "foundation/process/LineDecoder.h"
#include "foundation/process/RunnerShell.h"

namespace tarsel {

namespace {
constexpr auto kFinishDelay = std::chrono::seconds(1);
constexpr auto kHalt = std::chrono::milliseconds(20);
}  // namespace

struct TSRProcessLib::Impl {
  Impl(TSRProcessLib* o, TSRProcessLibController* c, Clock& cl, Spawner& sp,
       std::shared_ptr<EngineSessionCounters::Values> sizes)
      : gate(o, c), counters(std::move(sizes)), shell(cl, sp, SIGKILL) {}

  void runJob(std::uint64_t gen);

  CallbackGate<TSRProcessLib, TSRProcessLibController> gate;
  std::shared_ptr<EngineSessionCounters::Values> counters;
  // Guarded by shell.mu: the settings below.
  std::vector<std::string> arguments;
  std::optional<Environment> environment;
  bool shouldCallFinish = true;
  RunnerShell shell;  // last: its thread goes first, while the rest still stands
};

void TSRProcessLib::Impl::runJob(std::uint64_t gen) {
  if (gate.closed()) return;
  ProcessRunSpec spec;
  {
    MutexLock g(shell.mu);
    spec.arguments = arguments;
    spec.environment = environment;
    shell.pid = 0;
  }
  counters->set(EngineSessionCounters::kSessionSize, 0);
  std::shared_ptr<ProcessRun> processRun = shell.beginAttempt(gen);
  spec.pipeStdout = spec.pipeStderr = true;
  std::string failureText;
  Status started = shell.launch(*processRun, spec, "Process", &failureText);
  if (!failureText.empty())
    gate.deliver([&](TSRProcessLibController& c, TSRProcessLib& o) { c.getError(failureText + "\n", o); });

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
    shell.pause(kHalt);
  }

  bool finish;
  {
    MutexLock g(shell.mu);
    shell.lastStatus = processRun->exitStatus().terminationStatus();
    finish = shouldCallFinish && gate.listener();
    shell.running = false;
    arguments.clear();
    shell.run.reset();
  }
  processRun.reset();  // the process handle, and a private argument file with it
  shell.notify();
  if (finish && !gate.closed()) {
    shell.pause(kFinishDelay);
    gate.deliver([](TSRProcessLibController& c, TSRProcessLib& o) { c.processFinishedOfEngine(o); });
  }
}

TSRProcessLib::TSRProcessLib(TSRProcessLibController* controller, Clock& clock, Spawner& spawner)
    : impl_(std::make_shared<Impl>(this, controller, clock, spawner, sessionCounterValues())) {}

TSRProcessLib::~TSRProcessLib() { impl_->shell.shutdown(impl_->gate); }

void TSRProcessLib::setArguments(std::vector<std::string> arguments) {
  MutexLock g(impl_->shell.mu);
  impl_->arguments = std::move(arguments);
}
std::vector<std::string> TSRProcessLib::arguments() const {
  MutexLock g(impl_->shell.mu);
  return impl_->arguments;
}
void TSRProcessLib::setEnvironment(Environment environment) {
  MutexLock g(impl_->shell.mu);
  impl_->environment = std::move(environment);
}
void TSRProcessLib::setFinishCall(bool on) {
  MutexLock g(impl_->shell.mu);
  impl_->shouldCallFinish = on;
}

void TSRProcessLib::startProcess() {
  std::uint64_t gen;
  {
    MutexLock g(impl_->shell.mu);
    gen = ++impl_->shell.generation;
    impl_->shell.running = true;
    impl_->shouldCallFinish = true;
  }
  std::shared_ptr<Impl> impl = impl_;
  impl_->shell.post([impl, gen] { impl->runJob(gen); });
}

void TSRProcessLib::stopProcess() { (void)impl_->shell.stop(false); }
void TSRProcessLib::stopProcessForRestore() { stopProcess(); }

bool TSRProcessLib::isRunning() const { return impl_->shell.processRunning(); }
bool TSRProcessLib::IsOperationIsRunning() const {
  MutexLock g(impl_->shell.mu);
  return impl_->shell.running;
}
void TSRProcessLib::SetIsOperationIsRunning(bool running) {
  MutexLock g(impl_->shell.mu);
  impl_->shell.running = running;
}
void TSRProcessLib::waitUntilExit() { impl_->shell.waitUntilExit(); }
int TSRProcessLib::terminationStatus() const { return impl_->shell.terminationStatus(); }
pid_t TSRProcessLib::processId() const {
  MutexLock g(impl_->shell.mu);
  return impl_->shell.pid;
}
void TSRProcessLib::haltforamoment() { impl_->shell.pause(kHalt); }

}  // namespace tarsel
