#pragma once
// TSRProcessLib: runs one process of the transfer engine (or another program)
// and reads its standard output and standard error through pipes while it
// runs. Complete lines of each stream go to the controller as they arrive; a
// last line without its "\n" goes when the streams end; the controller hears
// of the end one second (Clock time) later. Nothing is retried here: the
// controller judges the texts. isRunning counts the program's process alone.
//
// Threads: the run and every controller call happen on the runner's own
// thread. Setters, startProcess and stopProcess may be called from any thread.
//
// The environment is the child's complete one: the rsync-protocol flow passes
// RSYNC_PASSWORD there (Environment::current().with(...)), never in ours.
//
// The command, the starts, the stops and the state of the run are the runner
// core's (EngineRunner.h); destroying the runner kills a program that still
// runs, and the controller hears nothing more. The clock and the spawner must
// outlive the runner.

#include <optional>

#include "foundation/process/ChildCredentials.h"
#include "foundation/process/EngineRunner.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TSRProcessLibController.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class TSRProcessLib final : public EngineRunner {
 public:
  TSRProcessLib(TSRProcessLibController* controller, Clock& clock, Spawner& spawner);

  // Sleeps 20 ms (Clock time).
  void haltforamoment();
  // The ids the program runs with for a user's work (the daemon's files its
  // options name then reach it as descriptors, and it dies with the
  // daemon); nullopt keeps the daemon's.
  void setRunAs(std::optional<ChildCredentials> credentials);

 private:
  struct Impl;
};

}  // namespace tarsel
