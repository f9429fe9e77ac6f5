/*
 * Runs one child process per job with both output streams piped, cuts what arrives into complete
 * lines and hands these to the controller through the gate. A job copies the settings, launches,
 * pumps the pipes to their end, flushes unfinished last lines, and clears the run's state before
 * it reports the end. Settings and state are shared with the callers' threads under shell.mu,
 * which is never held during a controller call.
 */
#include "foundation/process/TSRProcessLib.h"

#include <optional>

#include "foundation/process/CallbackGate.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/EngineRunnerCore.h"
#include "foundation/process/LineDecoder.h"

namespace tarsel {

struct TSRProcessLib::Impl final : EngineRunnerCoreFor<TSRProcessLib, TSRProcessLibController> {
  Impl(TSRProcessLib* o, TSRProcessLibController* c, Clock& cl, Spawner& sp)
      : EngineRunnerCoreFor(o, c, cl, sp, Running::WhileTheProcessRuns) {}

  void runJob(std::uint64_t gen) override;

  std::optional<ChildCredentials> runAs TARSEL_GUARDED_BY(shell.mu);
};

void TSRProcessLib::Impl::runJob(std::uint64_t gen) {
  if (gate.closed()) return;
  ProcessRunSpec spec;
  {
    MutexLock g(shell.mu);
    // The launch works on copies, so a setter called from another thread after this block cannot
    // change a command that is being started.
    spec.arguments = arguments;
    spec.environment = environment;
    if (runAs) {
      // A user's program: the daemon's work files reach it as descriptors.
      spec.runAs = runAs;
      spec.dieWithParent = true;
      spec.handedFiles = EngineArguments::handedFileOptions();
    }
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
    // Each stream needs its own decoder, because each keeps its own unfinished line: reads of
    // "ab\ncd" and "ef\n" reach the controller as "ab\n" and "cdef\n", whatever the other stream
    // sent in between.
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
    // The next start needs its arguments set anew; the environment and the ids stay.
    arguments.clear();
    shell.run.reset();
  }
  processRun.reset();  // the process handle, and a private argument file with it
  // Comes after running is cleared, so that a woken waiter finds the run ended, and before the
  // pause, so that it need not sit through it.
  shell.notify();
  if (finish && !gate.closed()) {
    shell.pause(RunnerShell::kEndPause);
    gate.deliver([](TSRProcessLibController& c, TSRProcessLib& o) { c.processFinishedOfEngine(o); });
  }
}

TSRProcessLib::TSRProcessLib(TSRProcessLibController* controller, Clock& clock, Spawner& spawner)
    : EngineRunner(std::make_shared<Impl>(this, controller, clock, spawner)) {}

// Read when a job begins, so a program that already runs keeps its ids.
void TSRProcessLib::setRunAs(std::optional<ChildCredentials> credentials) {
  auto& i = static_cast<Impl&>(core());
  MutexLock g(i.shell.mu);
  i.runAs = std::move(credentials);
}

void TSRProcessLib::haltforamoment() { core().shell.pause(RunnerShell::kHalt); }

}  // namespace tarsel
