#pragma once
// TarselCoreOperationProcessLib: runs one process of the transfer engine for
// one engine operation, on the shared runner core (ProcessRun, FileTail,
// LineDecoder). It starts the child, waits for it on the calling thread while
// once a second (Clock time) it reads the engine's output and error files from
// where the last read stopped, hands complete output lines and error text to
// its delegate, and reports the end of the process exactly once.
//
// - Text: each line is decoded as UTF-8, else as Mac OS Roman, so nothing is
//   dropped; a line split across reads (or a character split across reads)
//   waits for the read that completes it. An output line without its final
//   "\n" is never delivered (half a record); the error file's last line without
//   one is delivered as it stands at the end (the error parser classifies it
//   when the run is over).
// - Secrets: a run whose options carry a password, private key or proxy
//   credential gets them through a private argument file ("--utf8-cmd=", 0600
//   in a 0700 folder, removed when the run ends); the command line holds only
//   that option.
// - Rights: with credentials set (a user's profile) the engine runs as that
//   user (no capabilities, no_new_privs) and gets its list, output, error,
//   cancel, bandwidth and argument files as inherited descriptors; they stay
//   in the daemon's own folders. Every engine dies with the thread that waits
//   for it, and so with the daemon.
// - Files: the output and error files are deleted at the end unless the
//   operation files are retained; text a retained file held before the run
//   began is passed over, never read again as this run's.
//
// Threads: startProcess() blocks the calling thread (the engine operation's)
// until the end has been reported; all delegate calls come on that thread.
// stopProcess() and the queries may be called from any thread.
//
// Ownership: the engine operation owns the runner and reuses it for every
// retry; the delegate is not owned and must outlive every run.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/engine/TarselCoreOperationProcessLibProtocol.h"
#include "foundation/process/EngineOutputFiles.h"
#include "foundation/process/Environment.h"
#include "foundation/process/ProcessRun.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class TarselCoreOperationProcessLib {
 public:
  // An idle runner without a delegate; set one before each start.
  TarselCoreOperationProcessLib(Clock& clock, Spawner& spawner);
  // An idle runner with the given delegate (not owned).
  TarselCoreOperationProcessLib(TarselCoreOperationProcessLibProtocol* delegate, Clock& clock, Spawner& spawner);
  // Kills a child that still runs.
  ~TarselCoreOperationProcessLib();
  TarselCoreOperationProcessLib(const TarselCoreOperationProcessLib&) = delete;
  TarselCoreOperationProcessLib& operator=(const TarselCoreOperationProcessLib&) = delete;

  void setOperationDelegate(TarselCoreOperationProcessLibProtocol* delegate);
  // Element 0 is the executable's path, the rest its arguments.
  void setArguments(std::vector<std::string> arguments);
  std::vector<std::string> arguments() const;
  // The child's complete environment; without one it gets the daemon's.
  void setEnvironment(std::optional<Environment> environment);
  void setWorkingDirectory(std::string folder);
  // The ids the engine runs with; nullopt keeps the daemon's (root's profile).
  void setRunAs(std::optional<ChildCredentials> credentials);
  void setOutDataFilePath(std::string path);
  void setErrorDataFilePath(std::string path);

  // Starts the child and returns after it has exited and the end has been
  // reported. A launch that fails is reported as error text, then as the end.
  void startProcess();
  // Kills the child (SIGKILL) from any thread; the waiting thread then reports
  // the end. A stopped runner never launches again: a later startProcess()
  // reports its end without starting a child, and leaves the files at its
  // paths as they are. A child already reaped gets no signal and no second
  // end is reported.
  void stopProcess();

  // True from a start until its run's output files have been removed (just
  // before the end is reported).
  bool isRunning() const;
  // 0 while the child runs, else its exit status (the signal number when a
  // signal ended it); kept after the end until the next start; 0 before any.
  int terminationStatus() const;
  // The signal that ended the last child when this runner did not send it
  // (a crash, or a kill from outside the daemon); 0 after a normal exit, a
  // stop, or before any run. Kept until the next start.
  int unexpectedEndSignal() const;
  // The child's process id; 0 before the first launch.
  pid_t processId() const;

 private:
  // Hands one read of both files to the delegate: the error text first.
  void deliver(const EngineOutputFiles::Text& text);
  // The end of one start, at most once: files closed and (when the run had
  // its own, `ownFiles`) removed, the end reported.
  void completeTask(EngineOutputFiles& files, bool cancelled, bool ownFiles);
  TarselCoreOperationProcessLibProtocol* delegate() const;

  Clock& clock_;
  Spawner& spawner_;

  mutable Mutex mu_;
  TarselCoreOperationProcessLibProtocol* delegate_ TARSEL_GUARDED_BY(mu_) = nullptr;
  std::vector<std::string> arguments_ TARSEL_GUARDED_BY(mu_);
  std::optional<Environment> environment_ TARSEL_GUARDED_BY(mu_);
  std::string workingDirectory_ TARSEL_GUARDED_BY(mu_);
  std::optional<ChildCredentials> runAs_ TARSEL_GUARDED_BY(mu_);
  std::string outDataFilePath_ TARSEL_GUARDED_BY(mu_);
  std::string errorDataFilePath_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<ProcessRun> task_ TARSEL_GUARDED_BY(mu_);
  pid_t processId_ TARSEL_GUARDED_BY(mu_) = 0;
  int lastStatus_ TARSEL_GUARDED_BY(mu_) = 0;
  int lastUnexpectedSignal_ TARSEL_GUARDED_BY(mu_) = 0;
  bool isOperationRunning_ TARSEL_GUARDED_BY(mu_) = false;
  bool taskDidTerminate_ TARSEL_GUARDED_BY(mu_) = false;
  bool didCompleteTask_ TARSEL_GUARDED_BY(mu_) = false;
  bool stopped_ TARSEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsel
