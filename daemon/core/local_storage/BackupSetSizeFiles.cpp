/*
 * Builds the paths of a user's size files from templates in the string table, and reads and writes
 * those files. Flag and plist writes both end in writeUserFile(), which settles mode and
 * ownership. Reads treat the content as untrusted, and a failed read turns into a default value
 * instead of an error.
 */
#include "daemon/core/local_storage/BackupSetSizeFiles.h"

#include <unistd.h>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"

namespace tarsel {

std::string BackupSetSizeFiles::flagFilePath(const std::string& home, bool local) {
  return fillPlaceholders(MVLocalizedString(local ? "LocalBackupsetSizeFlagPath" : "BackupsetSizeFlagPath"), {home});
}

std::string BackupSetSizeFiles::sizeDetailsPath(const std::string& home, const std::string& account, bool local) {
  return fillPlaceholders(MVLocalizedString(local ? "NewLocalBackupsetSizePath" : "NewOnlineBackupsetSizePath"),
                          {home, account});
}

// The network drive list has a fixed name in the folder of the online size details, so its path
// comes from that path with the last component replaced. The flag has no effect for a local set.
std::string BackupSetSizeFiles::sizeListPath(const std::string& home, const std::string& account, bool local,
                                             bool networkDrive) {
  if (!local && networkDrive)
    return deletingLastPathComponent(sizeDetailsPath(home, account, false)) + "/NetworkDriveSize.plist";
  return fillPlaceholders(MVLocalizedString(local ? "LocalBackupsetSizePath" : "BackupsetSizePath"), {home, account});
}

// Anything short of a clear refusal allows the drive: a missing file, a file that is no
// dictionary, a missing member, or a 0 stored as a number instead of the string "0".
bool BackupSetSizeFiles::dedupStatusAllowsNetworkDrive(const std::string& home, const std::string& account) {
  auto status = readUntrustedPlistFile(fillPlaceholders(MVLocalizedString("UserStatusForDedup"), {home, account}));
  if (!status || !status.value().isDictionary()) return true;
  const Value* member = status.value().get("EnumerationStatus");
  if (!member) return true;
  return !(member->isString() && member->string() == "0");
}

// A function-local static is created once, thread-safely, on first use, so all callers in the
// process share one mutex.
std::mutex& BackupSetSizeFiles::sizeListMutex() {
  static std::mutex mu;
  return mu;
}

// Only root can give a file to another user; in any other case the owner is ignored.
Status BackupSetSizeFiles::writeUserFile(const std::string& path, const std::string& bytes,
                                         const std::optional<FileOwner>& owner) {
  // The file lies in the user's home: no link planted there is followed.
  if (owner && ::geteuid() == 0) return writeFileInUserFolder(path, bytes, 0644, std::make_pair(owner->uid, owner->gid));
  return writeFileInUserFolder(path, bytes, 0644);
}

Status BackupSetSizeFiles::writeUserPlist(const std::string& path, const Value& value,
                                          const std::optional<FileOwner>& owner) {
  // Serialized in full before the file is touched, so a value that cannot be written leaves the
  // old file in place.
  auto bytes = serializePlist(value, PlistFormat::Xml);
  if (!bytes) return bytes.status();
  return writeUserFile(path, bytes.value(), owner);
}

// Blocks the caller for up to two seconds of sleep when all tries fail, as there is no wait before
// the first. Callers should hold no lock that others need.
bool BackupSetSizeFiles::writeFlagFile(Clock& clock, const std::string& path, const std::string& text,
                                       const std::optional<FileOwner>& owner) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) clock.sleepFor(std::chrono::seconds(1));
    if (writeUserFile(path, text, owner)) return true;
  }
  return false;
}

// A failed read looks the same as an empty flag, so the poll takes it as no request.
std::string BackupSetSizeFiles::readFlagFile(const std::string& path) {
  auto text = readUntrustedFile(path, 1 << 20);
  return text ? text.value() : std::string();
}

}  // namespace tarsel
