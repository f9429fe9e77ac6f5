/*
 * Reads files with a size limit and turns them into property-list values. The readers build on
 * each other, from bytes to parsed value to dictionary, and each passes a failure on as nullopt,
 * so a caller cannot tell a missing file from an oversized or malformed one.
 */
#include "daemon/core/UserFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/paths/PathComponent.h"
#include "foundation/values/Plist.h"

namespace tarsel {

std::optional<std::string> UserFiles::read(const std::string& path, std::size_t maxBytes) {
  if (path.empty()) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then rejects.
  // O_NOFOLLOW covers the last path component only.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The size is checked again because the file may grow after fstat. With a limit of 100, 90
    // bytes held and 20 more read make 110 and fail, while exactly 100 is accepted.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<Value> UserFiles::readPlist(const std::string& path, std::size_t maxBytes) {
  auto bytes = read(path, maxBytes);
  if (!bytes) return std::nullopt;
  auto value = parsePlist(*bytes);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::optional<Value> UserFiles::readDictionary(const std::string& path) {
  auto value = readPlist(path);
  if (!value || !value->isDictionary()) return std::nullopt;
  return value;
}

bool UserFiles::isNameComponent(std::string_view name) { return isSinglePathComponent(name); }

}  // namespace tarsel
