#pragma once
// The transfer engine as the daemon drives it: which executable serves which
// server type (from the key table), the files of one numbered input list in an
// operation folder, the control files an engine watches while it runs, and
// the environment it gets.
//
// All members are stateless and thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/process/Environment.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class TransferEngine {
 public:
  // Key-table keys of the two executables.
  static constexpr const char* kExecutableKey = "ExecuterPathVexlo";            // server type 0
  static constexpr const char* kDedupExecutableKey = "ExecuterPathDedupVexlo";  // every other type

  // The executable for a server type (0: non-de-duplicating accounts).
  static std::string executablePathForServerType(int serverType);

  // Files of input list N in an operation folder (the folder ends with "/").
  // base: "File" or "Wifi_File".
  static std::string inputListPath(const std::string& folder, const std::string& base, std::int64_t n);
  static std::string outputFilePath(const std::string& folder, std::int64_t n);    // "--o="
  static std::string errorFilePath(const std::string& folder, std::int64_t n);     // "--e="
  static std::string argumentFilePath(const std::string& folder, std::int64_t n);  // "--utf8-cmd="
  static std::string throttleFilePath(const std::string& folder);                  // "--bw-file="
  static std::string cancelFilePath(const std::string& folder);                    // "--chk-cancel="

  // The throttle file: a bandwidth percentage, or -1 while paused.
  static constexpr int kPaused = -1;
  static Status writeThrottle(const std::string& folder, int percentage);
  // The cancel file: "1" while running, "3" to stop the engines.
  static Status writeCancelState(const std::string& folder, bool cancelled);

  // The environment of an engine: the daemon's own, and for rsync-protocol
  // accounts (server type 3) the account password and a plain shell. The
  // password goes into this child's environment only.
  static Environment environmentForServerType(int serverType, const std::string& password);
};

}  // namespace tarsel
