/*
 * Reads the daemon's port number from a property list, accepting the file only if it is a regular
 * file of the expected owner that group and others cannot write. Each failed check ends in a
 * status naming the path.
 */
#include "monitor/core/link/DaemonPortFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/values/Plist.h"

namespace tarsel::monitor {

Result<std::uint16_t> DaemonPortFile::read(const std::string& path, uid_t expectedOwner) {
  constexpr off_t kMaxBytes = 64 * 1024;
  // O_NOFOLLOW refuses a symbolic link as the last path part, and O_NONBLOCK keeps a FIFO from
  // blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::fromErrno("port file " + path);
  struct stat st {};
  std::string bytes;
  Status problem = Status::ok();
  // Checking the open descriptor, not the path, ensures the file checked is the file read.
  if (::fstat(fd, &st) != 0) {
    problem = Status::fromErrno("port file " + path);
  } else if (!S_ISREG(st.st_mode)) {
    problem = Status::error("port file " + path + " is not a regular file");
  } else if (st.st_uid != expectedOwner) {
    problem = Status::error("port file " + path + " belongs to uid " + std::to_string(st.st_uid) +
                            ", not to the daemon's user");
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    problem = Status::error("port file " + path + " may be written by others");
  } else if (st.st_size > kMaxBytes) {
    problem = Status::error("port file " + path + " is too large");
  } else {
    char buffer[4096];
    ssize_t n = 0;
    // The size is limited again because the file may grow after fstat().
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= static_cast<std::size_t>(kMaxBytes))
      bytes.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) problem = Status::fromErrno("port file " + path);
  }
  ::close(fd);
  if (!problem) return problem;
  auto plist = parsePlist(bytes);
  if (!plist || !plist->isDictionary()) return Status::error("port file " + path + " is not a property list");
  const Value* port = plist->get("port");
  // The range check precedes the cast, which would turn 65537 into 1.
  if (!port || !port->isInteger() || port->integer() <= 0 || port->integer() > 65535)
    return Status::error("port file " + path + " names no port");
  return static_cast<std::uint16_t>(port->integer());
}

}  // namespace tarsel::monitor
