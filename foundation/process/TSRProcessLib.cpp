#include "foundation/process/TSRProcessLib.h"

#include <optional>

#include "foundation/process/CallbackGate.h"
#include "foundation/process/EngineRunnerCore.h"
#include "foundation/process/LineDecoder.h"

namespace tarsel {

struct TSRProcessLib::Impl final : EngineRunnerCoreFor<TSRProcessLib, TSRProcessLibController> {
  Impl(TSRProcessLib* o, TSRProcessLibController* c, Clock& cl, Spawner& sp)
      : EngineRunnerCoreFor(o, c, cl, sp, Running::WhileTheProcessRuns) {}

  void runJob(std::uint64_t gen) override;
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
  sizes->set(EngineSessionCounters::kSessionSize, 0);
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
    shell.pause(RunnerShell::kHalt);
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
    shell.pause(RunnerShell::kEndPause);
    gate.deliver([](TSRProcessLibController& c, TSRProcessLib& o) { c.processFinishedOfEngine(o); });
  }
}

TSRProcessLib::TSRProcessLib(TSRProcessLibController* controller, Clock& clock, Spawner& spawner)
    : EngineRunner(std::make_shared<Impl>(this, controller, clock, spawner)) {}

void TSRProcessLib::haltforamoment() { core().shell.pause(RunnerShell::kHalt); }

}  // namespace tarsel
