#pragma once
// ControllerServiceRequests: the daemon controller's small requests from the
// socket and from other layers: the disk-access answer, the stop-sync request
// of a machine removal, the stop after another computer adopted this machine,
// the cache-database check after a backup-set change, handing restored files
// to their user, and a few lookups.
//
// Restored files are given to their user without a shell: each name is one
// path component, the restore folder must lie inside the user's home or a
// mounted volume, and the tree is walked with nftw(FTW_PHYS) and changed with
// fchownat(AT_SYMLINK_NOFOLLOW), so no link leads the change elsewhere.
//
// Threads: requests arrive on the main queue or from other layers' threads;
// no state of its own beyond the seams.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/DaemonCoreWatchers.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ControllerServiceRequests final : public ServiceRequestsService {
 public:
  struct Seams {
    std::function<std::string()> consoleUserName;
    std::function<std::optional<std::string>(const std::string& macUser)> homeOf;
    std::function<std::optional<std::pair<uid_t, gid_t>>(const std::string& macUser)> idsOf;
    // Mount points of the machine's volumes (under the system root).
    std::function<std::vector<std::string>()> volumeRoots;
    // Profiles signed in to an account.
    std::function<std::vector<std::string>(const std::string& account)> profilesOfAccount;
    std::function<void(const Value& message, long tag, const std::optional<std::string>& profile)> sendToMonitor;
    // To the client of a profile while it is signed in to the account; no
    // profile: the clients of every profile signed in to it.
    std::function<void(const Value& message, long tag, const std::optional<std::string>& profile,
                       const std::string& account)>
        sendToClient;
    // The continuous-protection controller's backup set, account and profile
    // (none when there is no such controller).
    struct CDPState {
      Value backupSet;
      std::string account;
      std::string profile;
    };
    std::function<std::optional<CDPState>()> cdpState;
    std::function<void(bool skip)> setShouldSkipCacheDBCheck;
    // Checksum-creation status of the profile's "Online" enumeration (-1: none).
    std::function<std::int32_t(const std::string& profile)> checksumCreationStatus;
    std::function<void(const std::string& account, const std::string& profile)> copyMainDBToCacheDB;
    // Stop work of an adopted machine (remote channels, server downloads).
    std::function<void(const std::string& account)> stopChannelsOfAccount;
    std::function<void(const std::string& account)> cancelServerDownloads;
    std::function<void(const std::string& account, int value)> updateTrustInfo;
    std::function<bool()> is24HourFormat;
  };

  explicit ControllerServiceRequests(Seams seams);

  // ServiceRequestsService
  void CheckFullDiskAccessPermissionOfDaemon(const Value& details) override;
  void senndFDAMessageToMonitor(const Value& details) override;
  void updateCacheDBSkip(const std::string& user, const std::string& profile) override;
  void stopSyncForUser(const std::string& user, const std::string& profile) override;

  void stopAllOperationOnMachineAdoptforUser(const std::string& account, const std::string& deviceId);
  // Gives the restored entries `names` of the last restore folder to `macUser`.
  // Returns how many entries were handed over.
  int changeRestoreLocationPermissionForFiles(const std::vector<std::string>& names, const std::string& macUser,
                                              const std::string& account);
  bool isMagicFileExists() const;
  bool isW2Account(const std::string& key) const;
  std::string scheduleTimeString(Clock::WallTime when) const;

 private:
  std::string fullDiskAccessAnswer() const;

  Seams seams_;
};

}  // namespace tarsel
