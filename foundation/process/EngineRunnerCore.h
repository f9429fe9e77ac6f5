#pragma once
// EngineRunner::Core: the state an engine runner shares with its jobs. Every
// queued or running job holds it, so a job that goes on after its runner is
// gone (a controller let go of the runner inside a call) still has what it
// reads. Each runner's own state derives from it and adds the job itself.
//
// Threads: the settings below are guarded by shell.mu; runJob runs on the
// runner's thread; the hooks are called where their comments say.

#include <signal.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process/CallbackGate.h"
#include "foundation/process/EngineRunner.h"
#include "foundation/process/EngineSessionCounters.h"
#include "foundation/process/Environment.h"
#include "foundation/process/RunnerShell.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class EngineRunner::Core {
 public:
  // What isRunning counts: the program's process alone, or the whole job from
  // its start to its end (retries and the pauses between them included).
  enum class Running { WhileTheProcessRuns, FromStartToEnd };

  Core(Clock& clock, Spawner& spawner, Running running)
      : shell(clock, spawner, SIGKILL), runningMeans(running) {}
  virtual ~Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // One start of the runner, on its thread; `generation` tells the job's stops.
  virtual void runJob(std::uint64_t generation) = 0;
  // The gate through which the job calls the controller.
  virtual CallbackGateBase& callbackGate() = 0;
  // A stopProcess (or stopProcessForRestore) that found no process yet, on
  // the caller's thread: the run will not launch.
  virtual void stoppedBeforeLaunch() {}

  RunnerShell shell;
  const Running runningMeans;
  const std::shared_ptr<EngineSessionCounters::Values> sizes = std::make_shared<EngineSessionCounters::Values>();
  std::vector<std::string> arguments TARSEL_GUARDED_BY(shell.mu);
  std::optional<Environment> environment TARSEL_GUARDED_BY(shell.mu);
  bool shouldCallFinish TARSEL_GUARDED_BY(shell.mu) = true;
};

// A core with the gate through which its job calls `Listener` about `Owner`.
template <class Owner, class Listener>
class EngineRunnerCoreFor : public EngineRunner::Core {
 public:
  EngineRunnerCoreFor(Owner* owner, Listener* listener, Clock& clock, Spawner& spawner, Running running)
      : Core(clock, spawner, running), gate(owner, listener) {}

  CallbackGateBase& callbackGate() final { return gate; }

  CallbackGate<Owner, Listener> gate;
};

}  // namespace tarsel
