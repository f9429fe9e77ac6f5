#pragma once
// TSCommandExcecuter: runs one short command of the transfer engine and reads
// its standard output and standard error through pipes, both at once (so a
// full error pipe can never stall the engine).
//
//  - synchronous (excecute): the caller's thread waits; the result is the
//    whole standard output (nullopt when it is not valid UTF-8), the error text
//    comes back through an out-parameter;
//  - asynchronous (performAsynchronousExecutionFor): returns at once; for
//    listing and search runs (types 1 and 2) the output is written in
//    line-aligned pieces to the listing folder, each piece announced with
//    readOutPut; vexloTaskFinished follows the end by one second (Clock time).
//
// Both modes retry a run whose error text shows a name-resolution or network
// failure, at most three times per run (EngineRetryRule); a run that we
// stopped is never retried, and the pieces of a failed attempt are dropped.
// The engine gets the daemon's working folder and, unless setEnvironment gave
// it one of its own, the daemon's environment.
//
// Threads: an asynchronous run and its delegate calls happen on the
// executer's own thread; the synchronous run on the caller's. Any thread may
// call the setters, the accessors and the stops.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TSCommandDelegate.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class TSCommandExcecuter {
 public:
  TSCommandExcecuter(Clock& clock, Spawner& spawner);
  // Kills an engine that still runs and waits for the runner's thread to
  // let go (at once); the delegate hears nothing more. The clock and the
  // spawner must outlive the runner.
  ~TSCommandExcecuter();
  TSCommandExcecuter(const TSCommandExcecuter&) = delete;
  TSCommandExcecuter& operator=(const TSCommandExcecuter&) = delete;

  void setCommandString(std::string path);
  std::string commandString() const;
  // The engine's options; the destination is expected last, the port option before it.
  void setCommandArguments(std::vector<std::string> arguments);
  std::vector<std::string> commandArguments() const;
  // The storage server's host name (as the destination holds it) and IP address.
  void setVexloServerIP(std::string name);
  std::string VexloServerIP() const;
  void setServerIP(std::string ip);
  std::string serverIP() const;
  // The signed-in account's port option, for the retry rule.
  void setAccountPort(std::string portOption);
  // The engine's complete environment (a variable meant for the engine alone,
  // such as RSYNC_PASSWORD, goes here, never into the daemon's own).
  void setEnvironment(Environment environment);
  // The ids the engine runs with for a user's work (its list, output and
  // error files then reach it as descriptors, and it dies with the daemon);
  // nullopt keeps the daemon's.
  void setRunAs(std::optional<ChildCredentials> credentials);
  // Kept, never passed to the engine.
  void setPassword(std::string password);
  std::string password() const;
  void shouldShowprogress(bool on);
  void setDelegate(TSCommandDelegate* delegate);
  // nullopt keeps the old folder.
  void setListingPath(std::optional<std::string> folder);
  std::string listingFolderPath() const;

  // Synchronous run; `errorText` receives the last run's standard error when
  // it had any, `pid` the engine's process id once it is launched.
  std::optional<std::string> excecute(std::optional<std::string>* errorText, pid_t* pid);
  std::optional<std::string> excecuteForDelete(std::optional<std::string>* errorText, pid_t* pid);
  // Synchronous run whose standard output goes to `output` piece by piece as
  // it comes, never held whole (nor checked as text: the reader does that).
  // `newAttempt` is called before a retried attempt starts: the pieces handed
  // so far were a failed attempt's. false when the engine did not start;
  // `errorText` and `pid` as for excecute. `completed` (optional) tells whether
  // the last attempt's engine ended by itself with status 0: output of an
  // engine that was stopped, killed or failed without a word may be cut short.
  bool excecuteStreaming(const std::function<void(std::string_view)>& output, const std::function<void()>& newAttempt,
                         std::optional<std::string>* errorText, pid_t* pid, bool* completed = nullptr);

  // Asynchronous run of output kind `type` (1 and 2 write pieces into `folder`).
  void performAsynchronousExecutionFor(int type, std::optional<std::string> folder);
  // The collected standard output (less the pieces written) and standard error.
  std::string outStr() const;
  std::string errorStr() const;
  int retryCount() const;

  bool isRunning() const;
  pid_t processId() const;
  // Ends an asynchronous run silently: the engine is terminated, no end of
  // run follows and the delegate hears nothing.
  void stopProcess();
  // Terminates the engine (of either mode); the run ends as it would, never retried.
  void stopProcessForRestore();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarsel
