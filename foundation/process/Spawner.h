#pragma once
// Spawner: the one way the programs start a child process. A child gets an
// argument vector and an explicit environment; nothing is ever run through a
// shell. Standard input, output and error are each inherited, /dev/null, a pipe
// back to us, a file, or a descriptor of ours (a file the caller opened with
// care, such as a user's file opened without following links).
//
// RealSpawner (RealSpawner.h) starts real processes with posix_spawn; tests of
// code that must not start processes hand in a fake.
//
// A child started for a user's work runs with that user's rights: `runAs`
// gives it the user's uid, gid and groups, no capabilities and no way to gain
// privileges through an exec (no_new_privs). Files of the daemon it must read
// or write reach it as inherited descriptors (`inheritedFds`), so they can
// stay in folders the user cannot enter. `dieWithParent` ends the child
// (SIGKILL) when the thread that started it ends, the daemon's death included.

#include <fcntl.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process/ChildCredentials.h"
#include "foundation/process/ChildProcess.h"
#include "foundation/process/Environment.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

struct StdioSpec {
  enum class Kind { Inherit, Null, Pipe, File, Descriptor };
  Kind kind = Kind::Null;
  std::string path;                          // Kind::File
  int flags = O_WRONLY | O_CREAT | O_APPEND;  // Kind::File
  mode_t mode = 0600;                        // Kind::File, when created
  int fd = -1;  // Kind::Descriptor: ours, kept open by the caller until spawn() returns

  static StdioSpec inherit() { return of(Kind::Inherit); }
  static StdioSpec null() { return of(Kind::Null); }
  static StdioSpec pipe() { return of(Kind::Pipe); }
  static StdioSpec file(std::string p, int f = O_WRONLY | O_CREAT | O_APPEND, mode_t m = 0600) {
    return {Kind::File, std::move(p), f, m};
  }
  static StdioSpec descriptor(int fd) {
    StdioSpec s = of(Kind::Descriptor);
    s.fd = fd;
    return s;
  }

 private:
  static StdioSpec of(Kind k) {
    StdioSpec s;
    s.kind = k;
    return s;
  }
};

// One descriptor of ours that the child finds open as `childFd` (3 or more).
// The spawner does not take ownership; the caller keeps `fd` open until
// spawn() returns.
struct InheritedFd {
  int fd = -1;
  int childFd = -1;
};

struct SpawnRequest {
  // Path of the program; used as given (no PATH search).
  std::string executable;
  // The arguments after argv[0]; argv[0] is the executable path.
  std::vector<std::string> arguments;
  // The child's complete environment; nullopt gives it a copy of ours.
  std::optional<Environment> environment;
  // Working folder of the child; empty keeps ours.
  std::string workingDirectory;
  StdioSpec stdinSpec = StdioSpec::null();
  StdioSpec stdoutSpec = StdioSpec::null();
  StdioSpec stderrSpec = StdioSpec::null();
  // Without it the child keeps our ids (work of root's own profile).
  std::optional<ChildCredentials> runAs;
  // Descriptors the child inherits beside its standard streams.
  std::vector<InheritedFd> inheritedFds;
  bool dieWithParent = false;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts the child. Fails (with errno) when the program cannot be started;
  // the child then does not exist. Thread-safe.
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) = 0;
};

}  // namespace tarsel
