#pragma once
// ProcessRun: one run of one child, the core that every runner of the engine
// (and of other programs) is built on.
//
//  - start(): spawns through the Spawner with an argument vector and an
//    explicit environment; options that carry a secret go to the child in a
//    private argument file (EngineArguments.h), removed when the run object
//    goes away.
//  - pumpPipes(): reads standard output and standard error together with
//    poll(), so neither pipe can fill up and stall the child, until both have
//    ended and the child has exited.
//  - waitWithTicks(): for children that write files, waits for the exit and
//    calls a tick every interval of the Clock's time meanwhile (the tail reads).
//  - A child that works for a user (`runAs`) gets the files of the daemon it
//    must read or write as inherited descriptors: every option named in
//    `handedFiles` is opened here (never following a link) and then names
//    "/dev/fd/N"; its options go to it through an argument file handed the
//    same way. The files stay in folders only root can enter.
//
// Thread safety: start, pumpPipes and waitWithTicks belong to the one thread
// that drives the run; kill, pid, hasExited and killedByUs may be called from
// any thread.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files/UniqueFd.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/ChildProcess.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

enum class OutputStream { Stdout, Stderr };


struct ProcessRunSpec {
  // Element 0 is the executable's path; the rest are its arguments.
  std::vector<std::string> arguments;
  // The child's complete environment; nullopt gives it a copy of ours.
  std::optional<Environment> environment;
  std::string workingDirectory;
  bool pipeStdout = false;  // else /dev/null
  bool pipeStderr = false;  // else /dev/null
  // The child runs with these ids (a user's work); nullopt keeps ours.
  std::optional<ChildCredentials> runAs;
  // The child is killed when the thread that started it ends.
  bool dieWithParent = false;
  // With runAs: the options naming files the child gets as descriptors. An
  // argument list that is a single "--utf8-cmd=FILE" is read, rewritten and
  // handed over as a new argument file.
  std::vector<HandedFileOption> handedFiles;
};

class ProcessRun {
 public:
  using ChunkHandler = std::function<void(OutputStream, std::string_view bytes)>;

  ProcessRun(Spawner& spawner, Clock& clock);
  // Kills a child that still runs and removes the private argument file.
  ~ProcessRun();
  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;

  // Fails when the child cannot be started, or when kill() came first (the
  // run is then never launched; errno ECANCELED).
  Status start(const ProcessRunSpec& spec);

  // Hands every chunk read from the pipes to `onChunk` on this thread, until
  // both pipes have ended and the child has exited.
  void pumpPipes(const ChunkHandler& onChunk);
  // Waits for the child's exit; every `interval` of clock time before it, and
  // never while the child is known to have exited, calls `onTick`.
  void waitWithTicks(Clock::Duration interval, const std::function<void()>& onTick);
  // Blocks until the child has exited (no-op when it never started).
  void waitForExit();

  // The process id once started, else 0.
  pid_t pid() const;
  bool hasExited() const;
  bool started() const;
  ExitStatus exitStatus() const;
  // Sends a signal to the child; before the start it keeps the run from
  // launching at all. Either way the run counts as stopped by us.
  Status kill(int signal);
  bool killedByUs() const;
  // The command line as started (secrets masked), for trace lines.
  std::string maskedCommandLine() const;

 private:
  Spawner& spawner_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::unique_ptr<ChildProcess> child_;  // set once under mu_, then only read
  bool killRequested_ = false;            // guarded by mu_
  // The options for a user's child: handed files opened into `handed`.
  Result<std::vector<std::string>> handOver(const ProcessRunSpec& spec, std::vector<std::string> options,
                                            std::vector<UniqueFd>& handed);

  PrivateArgumentFile argumentFile_;
  bool recorded_ = false;  // set once under mu_ by start
  std::vector<std::string> arguments_;
};

}  // namespace tarsel
