#include "foundation/logging/LogFileWriter.h"
#include "foundation/files/WriteAll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarsel {

namespace {

// Traces name users' files: the writer's alone (root's for the daemon).
constexpr mode_t kLogMode = 0600;

bool appendTo(const std::string& path, std::string_view text, bool* missing) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return false;
  }
  // A trace an older version left readable to others is closed up.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, kLogMode);
  bool ok = writeAll(fd, text);
  ::close(fd);
  return ok;
}

// Creates the file whole: temporary file, then link(2) into place, which fails
// rather than replaces when another writer created the file meanwhile.
enum class Created { Yes, AlreadyThere, Failed };
Created createWhole(const std::string& path, std::string_view text) {
  std::string tmpl = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Created::Failed;
  bool ok = writeAll(fd, text) && ::fchmod(fd, kLogMode) == 0;
  ::close(fd);
  Created result = Created::Failed;
  if (ok) {
    if (::link(tmpl.c_str(), path.c_str()) == 0)
      result = Created::Yes;
    else if (errno == EEXIST)
      result = Created::AlreadyThere;
  }
  ::unlink(tmpl.c_str());
  return result;
}

}  // namespace

void writeToFile(std::string_view pathView, std::string_view text) {
  if (pathView.empty() || text.empty()) return;
  const std::string path(pathView);
  bool missing = false;
  if (appendTo(path, text, &missing) || !missing) return;
  if (createWhole(path, text) == Created::AlreadyThere) appendTo(path, text, nullptr);
}

void flushFileData(const char* path) {
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogMode);
  if (fd >= 0) ::close(fd);
}

int readFile(const char* path) {
  if (!path) return 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n == 1) return byte;
  return -1;
}

void CwriteToFile(std::string_view path, std::string_view text) { writeToFile(path, text); }
void CflushFileData(const char* path) { flushFileData(path); }
int CreadFile(const char* path) { return readFile(path); }

}  // namespace tarsel
