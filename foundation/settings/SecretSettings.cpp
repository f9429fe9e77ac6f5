/*
 * Looks up one named string in a settings file that is opened anew at each call. The path comes
 * first, then the owner and mode checks on the open descriptor, then reading and parsing;
 * whichever step fails, the caller receives its own default and never an error.
 */
#include "foundation/settings/SecretSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/values/Plist.h"

namespace tarsel {

std::string SecretSettings::settingsFilePath() {
  const std::string fromTable = MVLocalizedString("SecretSettingsPath");
  // Only an absolute path from the key table is taken; an empty or relative one leads to the fixed
  // location below.
  if (!fromTable.empty() && fromTable.front() == '/') return fromTable;
  return underRoot("/etc/tarsel/secret-settings.plist");
}

std::string SecretSettings::value(std::string_view name, std::string_view defaultValue) {
  const std::string path = settingsFilePath();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string(defaultValue);  // missing or not ours to read: defaults
  struct stat st;
  std::string bytes;
  bool trusted = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Outside a sandbox root this is 0, so both owner comparisons below ask for the superuser.
    const uid_t owner = isSandboxRoot() ? ::geteuid() : 0;
    // Only write bits count here: 0644 passes, 0664 is refused for its group write bit.
    trusted = (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (trusted && st.st_size < (1 << 20)) {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!trusted) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "Ignoring settings file " + path + ": it must belong to the superuser and be writable by no one else", true);
    return std::string(defaultValue);
  }
  auto plist = parsePlist(bytes);
  if (!plist) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace("Settings file " + path + " is not a property list",
                                                            true);
    return std::string(defaultValue);
  }
  if (const Value* v = plist->get(name); v && v->isString()) return v->string();
  return std::string(defaultValue);
}

}  // namespace tarsel
