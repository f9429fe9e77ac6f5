#pragma once
// TarselProcessLib: runs one process of the transfer engine that writes its
// records to an output file ("--o=") and its messages to an error file
// ("--e="), tails both files once a second (Clock time) and hands complete
// lines to its controller. A run that fails because the server's name could
// not be resolved, or the network failed, is retried (at most three times per
// run) with the server's IP address in place of its name and the plain port
// 4437. A run that we stopped or cancelled is never retried. isRunning counts
// the whole run, from startProcess to its end, retries included.
//
// Threads: every run, every retry and every controller call happen on the
// runner's own thread (one at a time). The setters, startProcess and the stop
// calls may be called from any thread, including from inside a controller call.
//
// Use: construct once; per run setArguments (element 0 is the engine's path,
// the rest its options; in argument-file mode the last element is the
// argument file's path), optionally setEnvironment, setOutDataText /
// setErrorDataText (the paths passed as "--o=" / "--e="), setServerName /
// setServerIP, and for argument-file mode setIsUtf8Commnd(true) with
// setArgDataText; then startProcess.
//
// The command, the starts, the stops and the state of the run are the runner
// core's (EngineRunner.h); destroying the runner kills an engine that still
// runs, and the controller hears nothing more. The clock and the spawner must
// outlive the runner. A stopProcess (or stopProcessForRestore) that comes
// before the engine has a process keeps it from launching and calls the
// controller's cleanUpSection.

#include <optional>
#include <string>

#include "foundation/process/ChildCredentials.h"
#include "foundation/process/EngineRunner.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class TarselProcessLib final : public EngineRunner {
 public:
  TarselProcessLib(TarselProcessLibController* controller, Clock& clock, Spawner& spawner);

  void setOutDataText(std::string path);
  void setErrorDataText(std::string path);
  void setArgDataText(std::string path);
  // Host name the destination holds, and the server's address (nullopt keeps the old one).
  void setServerName(std::optional<std::string> name);
  void setServerIP(std::optional<std::string> ip);
  // The signed-in account's port option ("--port=443"), looked for when the
  // option before the destination is not the port option.
  void setAccountPort(std::string portOption);
  void setIsUtf8Commnd(bool on);
  void setIsCancelled(bool cancelled);
  // The ids the engine runs with for a user's work (its output, error and
  // argument files then reach it as descriptors, and it dies with the
  // daemon); nullopt keeps the daemon's.
  void setRunAs(std::optional<ChildCredentials> credentials);

  // As stopProcess, without the cleanUpSection call.
  void stopProcessForDedup();

  int retryCount() const;
  void pause(bool) {}

 private:
  struct Impl;
  Impl& impl() const;
};

}  // namespace tarsel
