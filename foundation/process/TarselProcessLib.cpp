/*
 * Runs an engine that reports through two files, tails them while it runs and repeats the attempt
 * when its error text shows a name-resolution or network failure. Each pass of the loop in runJob
 * is one attempt: copy the settings, launch, read the files on every tick, read the rest after the
 * exit, then decide between a retry and the end. A retry passes its changed command to the next
 * pass through the shared arguments. Settings are guarded by shell.mu, which is released before
 * the controller is called.
 */
#include "foundation/process/TarselProcessLib.h"

#include <unistd.h>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/CallbackGate.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/EngineOutputFiles.h"
#include "foundation/process/EngineRetryRule.h"
#include "foundation/process/EngineRunnerCore.h"

namespace tarsel {

namespace {
// Time between two reads of the output and error files while the engine runs.
constexpr auto kTailInterval = std::chrono::seconds(1);
}  // namespace

struct TarselProcessLib::Impl final : EngineRunnerCoreFor<TarselProcessLib, TarselProcessLibController> {
  Impl(TarselProcessLib* o, TarselProcessLibController* c, Clock& cl, Spawner& sp)
      : EngineRunnerCoreFor(o, c, cl, sp, Running::FromStartToEnd), controller(c) {}

  void runJob(std::uint64_t generation) override;
  // Called from the stopping thread, as the stop itself.
  void stoppedBeforeLaunch() override {
    if (controller && !gate.closed()) controller->cleanUpSection();
  }

  template <class F>
  void deliver(F&& f) {
    gate.deliver(std::forward<F>(f));
  }
  // One of the settings below, under shell.mu.
  template <class T>
  void set(T Impl::*field, T value) {
    MutexLock g(shell.mu);
    this->*field = std::move(value);
  }

  // Kept beside the gate for the direct cleanUpSection call and for the test whether there is
  // anyone to tell of the end.
  TarselProcessLibController* const controller;
  std::string outPath TARSEL_GUARDED_BY(shell.mu), errPath TARSEL_GUARDED_BY(shell.mu),
      argPath TARSEL_GUARDED_BY(shell.mu), serverName TARSEL_GUARDED_BY(shell.mu),
      serverIP TARSEL_GUARDED_BY(shell.mu), accountPort TARSEL_GUARDED_BY(shell.mu);
  bool utf8 TARSEL_GUARDED_BY(shell.mu) = false;
  // Nothing here sets this back, so a caller that reuses the runner after a cancelled run must
  // call setIsCancelled(false), or later runs are not retried either.
  bool cancelled TARSEL_GUARDED_BY(shell.mu) = false;
  std::optional<ChildCredentials> runAs TARSEL_GUARDED_BY(shell.mu);
};

void TarselProcessLib::Impl::runJob(std::uint64_t gen) {
  if (gate.closed()) return;
  EngineOutputFiles files;
  for (;;) {
    // One attempt.
    std::vector<std::string> args;
    std::optional<Environment> env;
    std::optional<ChildCredentials> user;
    bool argFileMode;
    {
      MutexLock g(shell.mu);
      shell.running = true;
      // Read afresh on every pass: a retry has stored its changed command in arguments by then.
      args = arguments;
      env = environment;
      user = runAs;
      argFileMode = utf8;
      files.setPaths(outPath, errPath);
      shell.pid = 0;
    }
    sizes->set(EngineSessionCounters::kSessionSize, 0);
    // Starts empty for each attempt, so a retry is judged by its own error texts alone.
    EngineFailure failure;
    ProcessRunSpec spec;
    spec.environment = env;
    if (user) {
      // A user's engine: it gets the daemon's work files as descriptors and
      // ends with the daemon.
      spec.runAs = user;
      spec.dieWithParent = true;
      spec.handedFiles = EngineArguments::handedFileOptions();
    }
    // In this mode the engine sees only its path and the argument file: {"engine", "-a",
    // "/tmp/args"} is launched as "engine" plus the argument-file option joined to "/tmp/args".
    // With fewer than two elements there is no file to name, and the arguments go as they are.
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
        // The error text of one read is judged as a whole, and name resolution is asked first, so
        // a text that fits both rules counts as a name failure. Output from the same read is still
        // handed on.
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
    if (started && !wasCancelled) shell.pause(RunnerShell::kEndPause);
    // The runner may have been destroyed during the pause, so the gate is asked again before going
    // on.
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
      // With a limit of three, counts 0, 1 and 2 allow another attempt and 3 does not, so one run
      // launches at most four engines. The cancelled flag is read again here, since it may have
      // been set during the pause.
      retry = shell.retries < EngineRetryRule::kMaxRetries && failure.any() && !stoppedByUs && !cancelled;
      finish = shouldCallFinish && controller;
      // Cleared only when no retry follows, because the copy taken below is what the retry is
      // built from.
      if (!retry && finish) arguments.clear();
      shell.running = false;
      shell.run.reset();
      argFile = argPath;
      retryArgs = arguments;
    }
    shell.notify();
    processRun.reset();  // the process handle, and a private argument file with it
    // The next attempt writes to the configured paths again, so the files of this one go first.
    files.removeFiles();
    if (!argFile.empty()) ::unlink(argFile.c_str());

    if (retry) {
      EngineRetryPlan plan;
      bool argMode;
      {
        MutexLock g(shell.mu);
        ++shell.retries;
        argMode = utf8;
        std::vector<std::string> options;
        // Leaves out the engine's path and, in argument-file mode, the file's path at the end:
        // {"engine", "-a", "dest"} gives {"-a", "dest"}, while {"engine", "-a", "/tmp/args"} gives
        // {"-a"}.
        if (retryArgs.size() > 1)
          options.assign(retryArgs.begin() + 1, retryArgs.end() - (argMode && retryArgs.size() > 1 ? 1 : 0));
        plan = EngineRetryRule::plan(options, failure, serverName, serverIP, accountPort);
        if (plan.relaunch) {
          shell.running = true;
          shouldCallFinish = true;
          // Puts back what was left out above, so the next pass finds the same layout: engine
          // first and, in argument-file mode, the file's path last.
          std::vector<std::string> next{retryArgs.front()};
          next.insert(next.end(), plan.options.begin(), plan.options.end());
          if (argMode) next.push_back(retryArgs.back());
          arguments = next;
        }
      }
      if (plan.relaunch) {
        // The file was unlinked after the attempt, and in this mode the engine gets its options
        // only through it, so it is written again with the changed options before the relaunch.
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
      // A retry was due but the plan has no relaunch, so the run ends here. The cancelled flag
      // need not be asked, as it was clear when the retry was chosen.
      if (finish) {
        shell.pause(RunnerShell::kEndPause);
        deliver([](TarselProcessLibController& c, TarselProcessLib& o) { c.processFinishedOfEngine(o); });
      }
      return;
    }
    if (finish) {
      // An ordinary run pauses twice, before the last read and before this call; a cancelled one
      // skips both but still reports its end.
      if (!wasCancelled) shell.pause(RunnerShell::kEndPause);
      deliver([](TarselProcessLibController& c, TarselProcessLib& o) { c.processFinishedOfEngine(o); });
    }
    return;
  }
}

TarselProcessLib::TarselProcessLib(TarselProcessLibController* controller, Clock& clock, Spawner& spawner)
    : EngineRunner(std::make_shared<Impl>(this, controller, clock, spawner)) {}

TarselProcessLib::Impl& TarselProcessLib::impl() const { return static_cast<Impl&>(core()); }

// These settings are read at different moments: the output and error paths when an attempt begins,
// the argument file's path when it has ended, the server's name, address and port when a retry is
// planned. A change made during a run can therefore reach its retries.
void TarselProcessLib::setOutDataText(std::string path) { impl().set(&Impl::outPath, std::move(path)); }
void TarselProcessLib::setErrorDataText(std::string path) { impl().set(&Impl::errPath, std::move(path)); }
void TarselProcessLib::setArgDataText(std::string path) { impl().set(&Impl::argPath, std::move(path)); }
void TarselProcessLib::setServerName(std::optional<std::string> name) {
  if (name) impl().set(&Impl::serverName, std::move(*name));
}
void TarselProcessLib::setServerIP(std::optional<std::string> ip) {
  if (ip) impl().set(&Impl::serverIP, std::move(*ip));
}
void TarselProcessLib::setAccountPort(std::string portOption) { impl().set(&Impl::accountPort, std::move(portOption)); }
void TarselProcessLib::setIsUtf8Commnd(bool on) { impl().set(&Impl::utf8, on); }
void TarselProcessLib::setIsCancelled(bool cancelled) { impl().set(&Impl::cancelled, cancelled); }
void TarselProcessLib::setRunAs(std::optional<ChildCredentials> credentials) {
  impl().set(&Impl::runAs, std::move(credentials));
}

void TarselProcessLib::stopProcessForDedup() { (void)impl().shell.stop(false); }

int TarselProcessLib::retryCount() const { return impl().shell.retryCount(); }

}  // namespace tarsel
