#pragma once
// DaemonPortFile: where the monitor finds the daemon's local socket. The port
// file (key "TCPPortFile", a plist {"port": integer}) decides which process
// the monitor trusts with its messages, so it is used only when it is a
// regular file (not a link) owned by the daemon's user (root) that neither the
// group nor others may write. Anything else counts as no port file.
//
// Stateless; any thread.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "foundation/runtime/Status.h"

namespace tarsel::monitor {

class DaemonPortFile {
 public:
  // The port, or an error saying why the file is not used.
  static Result<std::uint16_t> read(const std::string& path, uid_t expectedOwner);
};

}  // namespace tarsel::monitor
