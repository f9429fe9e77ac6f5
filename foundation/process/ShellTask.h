#pragma once
// ShellTask: runs short system commands for both programs. A command is an
// argument vector handed to the spawner: no shell ever reads it, so blanks,
// quotes, ";", "|", "$(...)" or "*" in an argument reach the program as they
// are. A pipeline or redirection is not a command here: callers do that work
// with system calls or run the programs one by one.
//
// The program (element 0) is used as given when it holds a "/"; a bare name is
// looked up in the fixed system folders /usr/local/bin, /usr/bin, /bin,
// /usr/sbin and /sbin, never through the caller's PATH.
//
// Thread safety: every operation may be called from any thread.

#include <optional>
#include <string>
#include <vector>

#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class ShellTask {
 public:
  using Command = std::vector<std::string>;

  // The start request of a command, not started: the program's path and its
  // arguments, standard input from the null device, our environment.
  static Result<SpawnRequest> taskForShellCommand(const Command& command);

  // Runs the command with standard output and standard error joined, reads
  // both to their end and returns the text; nullopt when the command cannot be
  // started or its output is not valid UTF-8. Reports no exit status.
  static std::optional<std::string> executeShellCommandSynchronously(const Command& command, Clock& clock,
                                                                     Spawner& spawner);
  // Starts the command and returns at once; its output goes wherever ours
  // goes. The child is reaped when it ends.
  static Status executeShellCommandAsynchronously(const Command& command, Spawner& spawner);

  // The program path a command names (see above); fails for an empty command
  // or a bare name found in none of the system folders.
  static Result<std::string> resolveProgram(const std::string& program);
};

}  // namespace tarsel
