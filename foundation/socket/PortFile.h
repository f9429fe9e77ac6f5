#pragma once
// PortFile: the small property list through which the monitors find the
// daemon's local socket: a dictionary with the single member "port" (an
// integer), at the path of key "TCPPortFile". The daemon rewrites it at every
// start; it is never deleted.
//
// The file is written atomically, mode 0644 and owned by the writer (root in
// the daemon): every user may read it, no one else may change where monitors
// connect to. Its folder is created (0755) when missing.
//
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/runtime/Status.h"

namespace tarsel {

class PortFile {
 public:
  static Status write(const std::string& path, std::uint16_t port);
  // The port stored in the file; nullopt when it is missing or malformed.
  static std::optional<std::uint16_t> read(const std::string& path);
};

}  // namespace tarsel
