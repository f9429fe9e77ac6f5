#pragma once
// TarselProcessLib: runs one process of the transfer engine that writes its
// records to an output file ("--o=") and its messages to an error file
// ("--e="), tails both files once a second (Clock time) and hands complete
// lines to its controller. A run that fails because the server's name could
// not be resolved, or the network failed, is retried (at most three times per
// run) with the server's IP address in place of its name and the plain port
// 4437. A run that we stopped or cancelled is never retried.
//
// Threads: every run, every retry and every controller call happen on the
// runner's own thread (one at a time). The setters, startProcess and the stop
// calls may be called from any thread, including from inside a controller call.
//
// Use: construct once; per run setArguments, optionally setEnvironment,
// setOutDataText / setErrorDataText (the paths passed as "--o=" / "--e="),
// setServerName / setServerIP, and for argument-file mode setIsUtf8Commnd(true)
// with setArgDataText; then startProcess.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process/EngineRunner.h"
#include "foundation/process/Environment.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class TarselProcessLib final : public EngineRunner {
 public:
  explicit TarselProcessLib(TarselProcessLibController* controller, Clock& clock = Clock::system(),
                            Spawner& spawner = RealSpawner::shared());
  // Kills an engine that still runs and waits for the runner's thread to
  // let go (at once); the controller hears nothing more. The clock and the
  // spawner must outlive the runner.
  ~TarselProcessLib() override;
  TarselProcessLib(const TarselProcessLib&) = delete;
  TarselProcessLib& operator=(const TarselProcessLib&) = delete;

  // Element 0 is the engine's path, the rest its options; in argument-file
  // mode the last element is the argument file's path.
  void setArguments(std::vector<std::string> arguments) override;
  std::vector<std::string> arguments() const override;
  // The engine's complete environment; without one it gets the daemon's.
  void setEnvironment(Environment environment) override;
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
  void setFinishCall(bool on) override;

  // Starts the engine on the runner's thread and returns at once.
  void startProcess() override;
  // Kill (signal 9) the engine; without a process yet, the run is not launched
  // and the controller's cleanUpSection is called (not by stopProcessForDedup).
  void stopProcess() override;
  void stopProcessForRestore() override;
  void stopProcessForDedup();

  bool isRunning() const override;
  bool IsOperationIsRunning() const override;
  void SetIsOperationIsRunning(bool running) override;
  // Blocks until the current engine process has ended.
  void waitUntilExit() override;
  // The engine's exit status (the signal number if a signal ended it); 0 while
  // it runs. Kept after the end until the next start.
  int terminationStatus() const override;
  pid_t processId() const override;
  int retryCount() const;
  void pause(bool) {}

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarsel
