/*
 * Reads whole files or their lines and opens files for appending, either by path or through a
 * descriptor the caller handed down. handedDescriptor makes that choice for readWholeFile and
 * openForAppend, and readLines splits what readWholeFile returns. A handed descriptor is left
 * open, while one opened here for reading is closed before the return.
 */
#include "tools/kovra/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kovra {

int handedDescriptor(const std::string& path) {
  constexpr const char* kPrefix = "/dev/fd/";
  if (path.rfind(kPrefix, 0) != 0 || path.size() == 8) return -1;
  char* end = nullptr;
  long n = std::strtol(path.c_str() + 8, &end, 10);
  // The whole rest must be a number: "/dev/fd/7" gives 7, but "/dev/fd/7x" gives -1 and is then
  // opened as an ordinary path.
  if (!end || *end != '\0' || n < 0 || n > 65535) return -1;
  return static_cast<int>(n);
}

std::string readWholeFile(const std::string& path, bool& ok) {
  ok = false;
  std::string text;
  const int handed = handedDescriptor(path);
  const int fd = handed >= 0 ? handed : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // pread leaves the offset of a handed descriptor alone, so the next call starts at byte 0
    // again.
    ssize_t n = handed >= 0 ? ::pread(fd, buf, sizeof buf, at) : ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && handed >= 0 && errno == ESPIPE) {  // a pipe: read on from where it stands
      n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n < 0) break;
    if (n == 0) {
      ok = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  if (handed < 0) ::close(fd);
  return text;
}

std::vector<std::string> readLines(const std::string& path, bool& ok) {
  std::vector<std::string> out;
  const std::string text = readWholeFile(path, ok);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // "a\r\n\nb" yields "a" and "b".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

int openForAppend(const std::string& path) {
  const int handed = handedDescriptor(path);
  // The caller can close the duplicate without closing the handed descriptor; numbers from 3 up
  // keep clear of the standard streams.
  if (handed >= 0) return ::fcntl(handed, F_DUPFD_CLOEXEC, 3);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace kovra
