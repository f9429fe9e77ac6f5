#pragma once
// writeAll: writes every byte to a descriptor, going on after a short write
// or an interrupted call; false on the first error (or a write of nothing).

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace tarsel {

inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tarsel
