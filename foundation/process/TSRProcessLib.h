#pragma once
// TSRProcessLib: runs one process of the transfer engine (or another program)
// and reads its standard output and standard error through pipes while it
// runs. Complete lines of each stream go to the controller as they arrive; a
// last line without its "\n" goes when the streams end; the controller hears
// of the end one second (Clock time) later. Nothing is retried here: the
// controller judges the texts.
//
// Threads: the run and every controller call happen on the runner's own
// thread. Setters, startProcess and stopProcess may be called from any thread.
//
// The environment is the child's complete one: the rsync-protocol flow passes
// RSYNC_PASSWORD there (Environment::current().with(...)), never in ours.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/process/EngineRunner.h"
#include "foundation/process/Environment.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/process/TSRProcessLibController.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class TSRProcessLib final : public EngineRunner {
 public:
  explicit TSRProcessLib(TSRProcessLibController* controller, Clock& clock = Clock::system(),
                         Spawner& spawner = RealSpawner::shared());
  // Kills a program that still runs and waits for the runner's thread to
  // let go (at once); the controller hears nothing more. The clock and the
  // spawner must outlive the runner.
  ~TSRProcessLib() override;
  TSRProcessLib(const TSRProcessLib&) = delete;
  TSRProcessLib& operator=(const TSRProcessLib&) = delete;

  // Element 0 is the executable's path, the rest its arguments.
  void setArguments(std::vector<std::string> arguments) override;
  std::vector<std::string> arguments() const override;
  void setEnvironment(Environment environment) override;
  void setFinishCall(bool on) override;

  void startProcess() override;
  // Signal 9 to the program (or, before its launch, no launch at all); the end
  // of the run follows as for any other end.
  void stopProcess() override;
  void stopProcessForRestore() override;

  bool isRunning() const override;
  bool IsOperationIsRunning() const override;
  void SetIsOperationIsRunning(bool running) override;
  void waitUntilExit() override;
  // Exit status (or the signal number); 0 while it runs; kept until the next start.
  int terminationStatus() const override;
  pid_t processId() const override;
  // Sleeps 20 ms (Clock time).
  void haltforamoment();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarsel
