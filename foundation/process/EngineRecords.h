#pragma once
// EngineRecords: the process ids of the children the daemon starts for
// operations, one empty file named after each in /run/tarsel/engines (root's,
// 0700; kept only when the daemon's run-time folder exists, so tools and tests
// record nothing). A child dies with the daemon through its death signal;
// should one outlive it all the same, the daemon's next start ends it by the
// recorded id, checked against the program it must still be running: a
// recycled id that now belongs to another program is left alone.
//
// Stateless; any thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarsel {

class EngineRecords {
 public:
  // "/run/tarsel/engines" under the system root.
  static std::string folder();
  static void add(pid_t pid);
  static void remove(pid_t pid);
  // At start-up, before any run: SIGKILL to every recorded process whose
  // executable (/proc/<pid>/exe) is one of `executables` (compared after
  // resolving links); every record then goes. Returns how many were ended.
  static int endLeftovers(const std::vector<std::string>& executables);
};

}  // namespace tarsel
