#pragma once
// EngineRunner: what the two engine runners (TSRProcessLib: standard output
// and error through pipes; TarselProcessLib: output and error files, retried
// runs) offer their owners alike: the command, one run at a time, the stops,
// the state of the run and the session's size counters.
//
// Threads: the setters, startProcess and the stops may be called from any
// thread; each runner says which thread its controller is called on.

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/process/EngineSessionCounters.h"
#include "foundation/process/Environment.h"

namespace tarsel {

class EngineRunner : public EngineSessionCounters {
 public:
  virtual ~EngineRunner() = default;

  // Element 0 is the program's path, the rest its arguments.
  virtual void setArguments(std::vector<std::string> arguments) = 0;
  virtual std::vector<std::string> arguments() const = 0;
  // The program's complete environment; without one it gets the daemon's.
  virtual void setEnvironment(Environment environment) = 0;
  virtual void setFinishCall(bool on) = 0;

  // Starts the program on the runner's thread and returns at once.
  virtual void startProcess() = 0;
  // Signal 9 to the program (or, before its launch, no launch at all).
  virtual void stopProcess() = 0;
  virtual void stopProcessForRestore() = 0;

  virtual bool isRunning() const = 0;
  virtual bool IsOperationIsRunning() const = 0;
  virtual void SetIsOperationIsRunning(bool running) = 0;
  // Blocks until the current process has ended.
  virtual void waitUntilExit() = 0;
  // Exit status (or the signal number); 0 while it runs; kept until the next start.
  virtual int terminationStatus() const = 0;
  virtual pid_t processId() const = 0;

 protected:
  EngineRunner() = default;
  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;
};

}  // namespace tarsel
