/*
 * Each lookup opens, checks, reads and parses the file from scratch, so no state is shared and an
 * edit shows at the next call. load reports why it failed as a Status; stringFor sits on top of it
 * and turns every failure, and a member that is absent or not a string, into the caller's
 * fallback.
 */
#include "foundation/settings/RootSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

constexpr std::size_t kMaxSettingsBytes = 1u << 20;

void trace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

}  // namespace

std::string RootSettings::path() { return MVLocalizedString("RootSettingsFilePath"); }

Result<Value> RootSettings::load() {
  const std::string file = path();
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Status::fromErrno("open " + file);
  struct stat st {};
  // fstat asks about the descriptor already open, so the check and the reads concern the same file
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // The Status is built before close, which may change errno.
    Status s = Status::fromErrno("stat " + file);
    ::close(fd);
    return s;
  }
  // 077 covers all group and other bits: 0600 and 0400 pass, while 0640 leaves 040 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    trace("Ignoring settings file " + file + ": it must be a regular file of mode 0600 owned by the service");
    return Status::error("settings file is not root-only: " + file, EPERM);
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status s = Status::fromErrno("read " + file);
      ::close(fd);
      return s;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Tested after each chunk, so memory passes the cap by at most one buffer.
    if (bytes.size() > kMaxSettingsBytes) {
      ::close(fd);
      return Status::error("settings file too large: " + file, EFBIG);
    }
  }
  ::close(fd);
  auto value = parsePlist(bytes);
  if (!value || !value->isDictionary()) {
    trace("Ignoring settings file " + file + ": not a property list dictionary");
    return Status::error("settings file is not a dictionary: " + file);
  }
  return value;
}

std::string RootSettings::stringFor(std::string_view key, std::string_view fallback) {
  auto settings = load();
  if (settings) {
    if (const Value* v = settings->get(key); v && v->isString()) return v->string();
  }
  return std::string(fallback);
}

}  // namespace tarsel
