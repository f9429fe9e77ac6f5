#pragma once
// EngineRunner: the runner core the two engine runners (TSRProcessLib:
// standard output and error through pipes; TarselProcessLib: output and error
// files, retried runs) are built on. It does what they do alike: keeps the
// command, its environment and the finish call; starts one job at a time on
// the runner's own thread; stops it (a stop before the launch means no launch
// at all); reports the state of the run (running flags, exit status, process
// id, waiting for the end); and on destruction stops the run, silences the
// controller and lets go of the thread. Each runner adds its job (how it reads
// the engine, when it retries, what it tells its controller) and its own
// settings, in a state that derives from Core (EngineRunnerCore.h).
//
// Threads: the setters, startProcess and the stops may be called from any
// thread, also from inside a controller call; each runner says which thread
// its controller is called on.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/process/EngineSessionCounters.h"
#include "foundation/process/Environment.h"

namespace tarsel {

class EngineRunner : public EngineSessionCounters {
 public:
  class Core;

  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  // Element 0 is the program's path, the rest its arguments. A run that ends
  // without a retry (and with its finish call) clears them.
  void setArguments(std::vector<std::string> arguments);
  std::vector<std::string> arguments() const;
  // The program's complete environment; without one it gets the daemon's.
  void setEnvironment(Environment environment);
  // Whether the end of the current run is told to the controller (each
  // start turns it back on).
  void setFinishCall(bool on);

  // Starts the program on the runner's thread and returns at once.
  void startProcess();
  // Signal 9 to the program (or, before its launch, no launch at all); the end
  // of the run follows as for any other end.
  void stopProcess();
  void stopProcessForRestore();

  // The program runs (for a runner that counts its whole job as running:
  // or a job is under way, between its start and its end).
  bool isRunning() const;
  bool IsOperationIsRunning() const;
  void SetIsOperationIsRunning(bool running);
  // Blocks until the current process has ended.
  void waitUntilExit();
  // The same, for at most `limit` of real time: whether it ended.
  bool waitUntilExitFor(std::chrono::milliseconds limit);
  // Exit status (or the signal number); 0 while it runs; kept until the next start.
  int terminationStatus() const;
  pid_t processId() const;

 protected:
  explicit EngineRunner(std::shared_ptr<Core> core);
  // Kills a program that still runs and waits for the runner's thread to let
  // go (at once, when this is that thread); the controller hears nothing more.
  ~EngineRunner();

  Core& core() const { return *core_; }

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace tarsel
