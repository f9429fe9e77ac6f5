#pragma once
// BackupSetSizeFiles: where the backup-set size files of a user live and how
// they are written. The flag file of a kind (online, local) names the account
// whose sizes are wanted ("name"), being measured ("name.progress"), or
// nothing. The size list maps each backup-set entry to its size text ("--"
// while unknown); the size details map it to {"fileCount", "fileSize",
// "fileStatus"}.
//
// The files lie in the user's home and are read and written by the user's
// own programs too: the daemon writes them atomically, mode 0644, owned by
// that user. Any thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct BackupSetSizeFiles {
  static std::string flagFilePath(const std::string& home, bool local);
  // The size list of (home, account); `networkDrive`: the online list of a
  // de-duplicating account, "NetworkDriveSize.plist" beside the size details.
  static std::string sizeListPath(const std::string& home, const std::string& account, bool local,
                                  bool networkDrive);
  static std::string sizeDetailsPath(const std::string& home, const std::string& account, bool local);
  // Status check of a de-duplicating account: false only for
  // "EnumerationStatus" "0" in its status file.
  static bool dedupStatusAllowsNetworkDrive(const std::string& home, const std::string& account);

  // Held around every read-modify-write of a size list, whose writers are
  // the size calculation and the de-duplicating enumeration.
  static std::mutex& sizeListMutex();

  // Atomic write, mode 0644, given to `owner` when one is named and we are root.
  static Status writeUserFile(const std::string& path, const std::string& bytes,
                              const std::optional<FileOwner>& owner);
  static Status writeUserPlist(const std::string& path, const Value& value, const std::optional<FileOwner>& owner);
  // The flag file write: up to 3 tries, 1 s of the clock apart.
  static bool writeFlagFile(Clock& clock, const std::string& path, const std::string& text,
                            const std::optional<FileOwner>& owner);
  // The flag file's text ("" when missing or unreadable).
  static std::string readFlagFile(const std::string& path);
};

}  // namespace tarsel
