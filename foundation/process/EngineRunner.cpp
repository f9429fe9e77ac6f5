/*
 * Forwards the runner's public calls to a shared core, taking the shell's mutex around the
 * settings and flags it touches directly. A start marks the run as under way and posts a job that
 * holds the core itself, not the runner. Stopping, waiting and the exit status are left to the
 * shell, which does its own work without the lock being held here.
 */
#include "foundation/process/EngineRunner.h"

#include "foundation/process/EngineRunnerCore.h"

namespace tarsel {

EngineRunner::EngineRunner(std::shared_ptr<Core> core)
    : EngineSessionCounters(core->sizes), core_(std::move(core)) {}

EngineRunner::~EngineRunner() { core_->shell.shutdown(core_->callbackGate()); }

void EngineRunner::setArguments(std::vector<std::string> arguments) {
  Core& c = *core_;
  MutexLock g(c.shell.mu);
  c.arguments = std::move(arguments);
}

std::vector<std::string> EngineRunner::arguments() const {
  Core& c = *core_;
  MutexLock g(c.shell.mu);
  return c.arguments;
}

void EngineRunner::setEnvironment(Environment environment) {
  Core& c = *core_;
  MutexLock g(c.shell.mu);
  c.environment = std::move(environment);
}

void EngineRunner::setFinishCall(bool on) {
  Core& c = *core_;
  MutexLock g(c.shell.mu);
  c.shouldCallFinish = on;
}

void EngineRunner::startProcess() {
  std::shared_ptr<Core> core = core_;
  std::uint64_t generation;
  {
    MutexLock g(core->shell.mu);
    // The generation and both flags are set under one lock, before the job is posted, so the job
    // cannot start with flags from an earlier run.
    generation = core->shell.beginJob();
    core->shell.running = true;
    core->shouldCallFinish = true;
  }
  core->shell.post([core, generation] { core->runJob(generation); });
}

void EngineRunner::stopProcess() {
  const bool hadProcess = core_->shell.stop(false);
  if (!hadProcess) core_->stoppedBeforeLaunch();
}

void EngineRunner::stopProcessForRestore() { stopProcess(); }

bool EngineRunner::isRunning() const {
  Core& c = *core_;
  MutexLock g(c.shell.mu);
  // The job flag counts only for cores built with FromStartToEnd, which thus also report running
  // between two attempts.
  if (c.runningMeans == Core::Running::FromStartToEnd && c.shell.running) return true;
  return c.shell.processRunningLocked();
}

bool EngineRunner::IsOperationIsRunning() const {
  Core& c = *core_;
  MutexLock g(c.shell.mu);
  return c.shell.running;
}

void EngineRunner::SetIsOperationIsRunning(bool running) {
  Core& c = *core_;
  MutexLock g(c.shell.mu);
  c.shell.running = running;
}

void EngineRunner::waitUntilExit() { core_->shell.waitUntilExit(); }

bool EngineRunner::waitUntilExitFor(std::chrono::milliseconds limit) { return core_->shell.waitUntilExitFor(limit); }

int EngineRunner::terminationStatus() const { return core_->shell.terminationStatus(); }

pid_t EngineRunner::processId() const {
  Core& c = *core_;
  MutexLock g(c.shell.mu);
  return c.shell.pid;
}

}  // namespace tarsel
