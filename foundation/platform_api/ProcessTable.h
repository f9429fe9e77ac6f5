#pragma once
// ProcessTable: the processes running on this machine.
// The real implementation (platform/) reads /proc. A process can end between
// two calls: callers that act on a pid check it again (its executable path)
// right before they do. Safe to call from any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarsel {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parentPid = 0;
  uid_t uid = 0;
  // The program's name: the file name of its executable when that can be read,
  // else of its first argument, else the kernel's short command name.
  std::string name;
  std::string commandName;     // the kernel's short name (at most 15 bytes)
  std::string executablePath;  // target of /proc/<pid>/exe; "" when not readable
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process that could be read; empty when the table cannot be read.
  virtual std::vector<ProcessInfo> processes() const = 0;
  // One process; nullopt when it does not exist (or no longer does).
  virtual std::optional<ProcessInfo> info(pid_t pid) const = 0;
};

}  // namespace tarsel
