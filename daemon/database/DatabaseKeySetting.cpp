/*
 * Finds the key of the keyed databases through a chain of lookups that falls back to the default
 * wherever a step gives nothing. databaseKey gets a path from the key table, readFrom parses that
 * file as a property list and takes one string member, and readTrusted admits only a regular file
 * of limited size with a fitting owner and mode. The caller gets a key in every case and is not
 * told which source it came from.
 */
#include "daemon/database/DatabaseKeySetting.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

constexpr std::size_t kMaxSettingsSize = 64 * 1024;

// The file's bytes when it is a regular file owned by root (or by this
// process's user) that no one else may write; nullopt otherwise.
bool readTrusted(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so the answers hold for the very file read below even if the
  // path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
            st.st_size >= 0 && static_cast<std::size_t>(st.st_size) <= kMaxSettingsSize;
  if (!ok) {
    daemonTrace("DatabaseKeySetting: ignoring " + path + " (not a root-only file); using the default key");
  } else {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      // A read error or an early end stops the loop; the resize below then keeps only the bytes
      // that arrived.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string DatabaseKeySetting::readFrom(const std::string& path) {
  std::string bytes;
  if (path.empty() || !readTrusted(path, bytes) || bytes.empty()) return kDefaultKey;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  // Frees the whole tree on each return. The item taken from it below belongs to root and must not
  // be freed separately.
  std::unique_ptr<void, void (*)(plist_t)> guard(root, [](plist_t p) {
    if (p) plist_free(p);
  });
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    daemonTrace("DatabaseKeySetting: " + path + " is not a property-list dictionary; using the default key");
    return kDefaultKey;
  }
  plist_t item = plist_dict_get_item(root, kKeyMember);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return kDefaultKey;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  // plist_get_string_val hands out an allocated copy, so the text goes into key before that copy
  // is freed.
  std::string key = value ? value : "";
  std::free(value);
  return key.empty() ? std::string(kDefaultKey) : key;
}

std::string DatabaseKeySetting::databaseKey() {
  const std::string path = MVLocalizedString(kSettingsFileKey);
  // Until the key table names the file, the lookup gives back the key itself.
  if (path.empty() || path[0] != '/') return kDefaultKey;
  return readFrom(path);
}

}  // namespace tarsel
