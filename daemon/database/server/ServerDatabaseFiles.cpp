/*
 * Turns a user name into the paths of that user's server databases, markers, row id files and work
 * folder by filling localized path templates, and reads or writes the small files found there. The
 * per-user paths go through forUser, so the check of the name sits in one place, and the functions
 * that touch the disk test for an empty path. Nothing is kept between calls.
 */
#include "daemon/database/server/ServerDatabaseFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/database/DatabaseLocations.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// The name is checked before it goes into the template, so a name such as "a/b" ends here with ""
// and cannot lead the path into another folder.
std::string forUser(const char* key, const std::string& user) {
  if (!isSinglePathComponent(user)) return "";
  return DatabaseLocations::standardize(fillPlaceholders(MVLocalizedString(key), {user}));
}

}  // namespace

// A refused name has to stay empty: adding the slash to it would give "/", the root of the disk,
// and ensureFolder would then work on that.
std::string ServerDatabaseFiles::folder(const std::string& user) {
  const std::string f = forUser("LDB_NEW_DEDUP", user);
  return f.empty() ? f : f + "/";
}

std::string ServerDatabaseFiles::accountDatabasePath(const std::string& user) {
  const std::string f = folder(user);
  return f.empty() ? f : f + user + "_account.mv";
}

std::string ServerDatabaseFiles::repoDatabasePath(const std::string& user) {
  const std::string f = folder(user);
  return f.empty() ? f : f + user + "_repo.mv";
}

std::string ServerDatabaseFiles::accountMarkerPath(const std::string& user) {
  return forUser("AccountDBTempTextFile", user);
}
std::string ServerDatabaseFiles::repoMarkerPath(const std::string& user) { return forUser("RepoDBTempTextFile", user); }
std::string ServerDatabaseFiles::accountRowIdPath(const std::string& user) {
  return forUser("AccountDBLastRowIDDetails", user);
}
std::string ServerDatabaseFiles::repoRowIdPath(const std::string& user) {
  return forUser("RepoDBLastRowIDDetails", user);
}
std::string ServerDatabaseFiles::accountErrorTimePath(const std::string& user) {
  return forUser("AccountDBDownloadErrorTimeDetails", user);
}
std::string ServerDatabaseFiles::lastDownloadDetailsPath() {
  return DatabaseLocations::standardize(MVLocalizedString("ServerDatabaseLastDownloadDetails"));
}

std::string ServerDatabaseFiles::operationFolder(const std::string& user) {
  const std::string f = forUser("RootUserFolder", user);
  return f.empty() ? f : f + "/Operation";
}

std::string ServerDatabaseFiles::softLinkRecordPath(const std::string& user) {
  const std::string f = forUser("RootUserFolder", user);
  return f.empty() ? f : f + "/tempSoftLink.plist";
}

// The mode is set whether or not the folder existed, because create_directories leaves an existing
// folder as it was and gives a new one a mode that depends on the umask.
Status ServerDatabaseFiles::ensureFolder(const std::string& user) {
  const std::string f = folder(user);
  if (f.empty()) return Status::error("server database folder: not a single path component: " + user);
  std::error_code ec;
  std::filesystem::create_directories(f, ec);
  if (ec) return Status::error("server database folder " + f + ": " + ec.message(), ec.value());
  if (::chmod(f.c_str(), 0700) != 0) return Status::fromErrno("chmod " + f);
  return Status::ok();
}

Status ServerDatabaseFiles::writeDownloadTime(const std::string& path, Clock& clock) {
  if (path.empty()) return Status::error("download time: no file");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const double seconds = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  return writePlistFile(path, Value::makeDictionary({{"lastServerDownloadTime", Value::dateFromSeconds1970(seconds)}}),
                        PlistFormat::Xml, 0600);
}

std::optional<double> ServerDatabaseFiles::readDownloadTime(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto v = readPlistFile(path);
  if (!v || !v->isDictionary()) return std::nullopt;
  const Value* t = v->get("lastServerDownloadTime");
  if (!t || !t->isDate()) return std::nullopt;
  return t->date().secondsSince1970;
}

std::optional<Value> ServerDatabaseFiles::loginRecord(const std::string& home) {
  if (home.empty()) return std::nullopt;
  return AccountFiles::readDictionary(AccountFiles::lastLoginDetailsPath(home));
}

std::optional<std::string> ServerDatabaseFiles::deviceId(const std::string& user) {
  const std::string own = forUser("DeviceInfoPath", user);
  // The user's own file decides once it reads as a dictionary: an empty id in it gives nullopt
  // without a look at the machine-wide file.
  if (!own.empty()) {
    if (auto d = AccountFiles::readDictionary(own)) {
      const std::string id = d->stringFor("device_id");
      return id.empty() ? std::nullopt : std::optional<std::string>(id);
    }
  }
  if (!isSinglePathComponent(user)) return std::nullopt;
  if (auto all = AccountFiles::readDictionary(DatabaseLocations::standardize(MVLocalizedString("RootDeviceInfoPath")))) {
    if (const Value* entry = all->get(user); entry && entry->isDictionary()) {
      const std::string id = entry->stringFor("device_id");
      if (!id.empty()) return id;
    }
  }
  return std::nullopt;
}

bool ServerDatabaseFiles::deviceInformationExists(const std::string& user) {
  std::error_code ec;
  const std::string root = DatabaseLocations::standardize(MVLocalizedString("RootDeviceInfoPath"));
  if (std::filesystem::exists(root, ec)) return true;
  const std::string own = forUser("DeviceInfoPath", user);
  return !own.empty() && std::filesystem::exists(own, ec);
}

// An empty file gives an empty string, not nullopt. The downloader relies on this, since its
// marker is an empty file whose presence it tests with this method.
std::optional<std::string> ServerDatabaseFiles::readText(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reading stops at about 1 MiB: with full reads of 4096 bytes, 256 of them are kept and the next
  // is dropped, so a longer file comes back cut, without an error.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A read error discards what was read so far, so a caller does not take half a row id for a
  // whole one.
  if (n < 0) return std::nullopt;
  return out;
}

// A file that is already gone (ENOENT) and an empty path both count as success, so a caller may
// remove without testing first.
bool ServerDatabaseFiles::removeFile(const std::string& path) {
  if (path.empty()) return true;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return false;
}

}  // namespace tarsel
