/*
 * Reads extended attributes with a sizing call followed by the read, and returns them as a
 * dictionary of raw values. allXattributes lists the names through allKeysAtPath and fetches each
 * value through dataForKey; allXattributesAt first pins one folder entry with a descriptor and
 * then takes the same path through its /proc name. entryNamesAt supplies the sorted names of an
 * open folder. No state is kept between calls, and failures come back as empty results.
 */
#include "daemon/operations/controllers/TSXattrWrapper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundation/files/UniqueFd.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/TextDecoding.h"

namespace tarsel {

namespace {

// Another writer may grow the names or a value between the sizing call and the
// read (ERANGE); a few fresh tries settle it, an endless race gives up.
constexpr int kReadTries = 8;

ssize_t listNames(const std::string& path, char* buffer, std::size_t size, bool traverseLink) {
  return traverseLink ? ::listxattr(path.c_str(), buffer, size) : ::llistxattr(path.c_str(), buffer, size);
}

ssize_t readValue(const std::string& path, const std::string& name, void* buffer, std::size_t size,
                  bool traverseLink) {
  return traverseLink ? ::getxattr(path.c_str(), name.c_str(), buffer, size)
                      : ::lgetxattr(path.c_str(), name.c_str(), buffer, size);
}

void traceListFailure(const std::string& path, int error) {
  // A file system without extended attributes is normal, not worth a line.
  if (error == ENOTSUP) return;
  MVBackupProgressLogger::progressLogger().logDaemonTrace(
      fillPlaceholders("Unable to list the extended attributes of (%@): %@", {path, std::strerror(error)}), false);
}

}  // namespace

std::vector<std::string> TSXattrWrapper::allKeysAtPath(const std::string& path, bool traverseLink) {
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    // A null buffer of size 0 asks for the byte count alone. If the list grows before the second
    // call, that call fails with ERANGE and the loop starts over with a fresh size.
    const ssize_t needed = listNames(path, nullptr, 0, traverseLink);
    if (needed < 0) {
      traceListFailure(path, errno);
      return {};
    }
    if (needed == 0) return {};
    std::string buffer(static_cast<std::size_t>(needed), '\0');
    const ssize_t got = listNames(path, buffer.data(), buffer.size(), traverseLink);
    if (got < 0) {
      if (errno == ERANGE) continue;
      traceListFailure(path, errno);
      return {};
    }
    buffer.resize(static_cast<std::size_t>(got));
    std::vector<std::string> names;
    std::string_view rest(buffer);
    // The names arrive back to back, each closed by a zero byte: "user.a\0user.b\0" yields user.a,
    // then user.b, and then the rest is empty.
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      const std::string_view name = rest.substr(0, end);
      if (!name.empty() && isValidUtf8(name)) names.emplace_back(name);
      // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
      // not end.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return names;
  }
  return {};
}

std::optional<Value::Data> TSXattrWrapper::dataForKey(const std::string& name, const std::string& path,
                                                      bool traverseLink) {
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const ssize_t needed = readValue(path, name, nullptr, 0, traverseLink);
    if (needed < 0) return std::nullopt;
    Value::Data value(static_cast<std::size_t>(needed));
    // An attribute may exist with an empty value. It is returned as present with no bytes, which
    // differs from the nullopt of an unreadable one.
    if (needed == 0) return value;
    const ssize_t got = readValue(path, name, value.data(), value.size(), traverseLink);
    if (got < 0) {
      if (errno == ERANGE) continue;
      return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
  return std::nullopt;
}

Value TSXattrWrapper::allXattributesAt(int folder, const std::string& name) {
  // O_NOFOLLOW guards the last path component only, so a name with a slash could still pass
  // through a link on the way, and ".." would leave the folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return Value::makeDictionary();
  // O_PATH together with O_NOFOLLOW opens a link itself instead of failing, which is why the file
  // type is checked afterwards.
  UniqueFd entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!entry.valid() || ::fstat(entry.get(), &st) != 0 || S_ISLNK(st.st_mode)) return Value::makeDictionary();
  // The descriptor's own entry in /proc names exactly the inode opened above,
  // whatever happens to `name` meanwhile; nothing is opened for reading (a
  // FIFO or a device is never touched).
  return allXattributes("/proc/self/fd/" + std::to_string(entry.get()), true);
}

std::vector<std::string> TSXattrWrapper::entryNamesAt(int folder) {
  std::vector<std::string> names;
  // Opening "." again gives a separate read position, and closedir then closes this descriptor
  // while the caller's stays open.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Value TSXattrWrapper::allXattributes(const std::string& path, bool traverseLink) {
  Value attributes = Value::makeDictionary();
  for (const auto& name : allKeysAtPath(path, traverseLink)) {
    // An attribute that vanished or became unreadable since the listing is left out; the others
    // are still returned.
    if (auto value = dataForKey(name, path, traverseLink)) attributes.set(name, Value(std::move(*value)));
  }
  return attributes;
}

}  // namespace tarsel
