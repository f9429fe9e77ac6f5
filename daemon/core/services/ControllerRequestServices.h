#pragma once
// The services the controller's small requests (ControllerServiceRequests)
// are handed, besides the monitor messages and the machine's users: the
// profiles signed in to an account, the cache-database check of the
// continuous-protection backup set, and the stops of an adopted machine. In
// the program addDaemonCoreServices builds them; tests hand in tables.
//
// Threads: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/MachineUsersService.h"
#include "foundation/values/Value.h"

namespace tarsel {

// The profiles signed in to an account, and the user registry's switch of
// the cache-database check.
class SignedInProfilesService {
 public:
  virtual ~SignedInProfilesService() = default;
  virtual std::vector<std::string> profilesOfAccount(const std::string& account) const = 0;
  virtual void setShouldSkipCacheDBCheck(bool skip) = 0;
};

// The continuous-protection backup set and the account's cache database.
class BackupSetCacheService {
 public:
  // The continuous-protection controller's backup set, account and profile.
  struct CDPState {
    Value backupSet;
    std::string account;
    std::string profile;
  };
  virtual ~BackupSetCacheService() = default;
  // None when there is no continuous-protection controller.
  virtual std::optional<CDPState> cdpState() const = 0;
  // Checksum-creation status of the profile's "Online" enumeration (-1: none).
  virtual std::int32_t checksumCreationStatus(const std::string& profile) const = 0;
  virtual void copyMainDBToCacheDB(const std::string& account, const std::string& profile) = 0;
};

// The work of another computer adopting this machine for an account.
class MachineAdoptionService {
 public:
  virtual ~MachineAdoptionService() = default;
  // Stops the account's remote channels.
  virtual void stopChannelsOfAccount(const std::string& account) = 0;
  virtual void cancelServerDownloads(const std::string& account) = 0;
  virtual void updateTrustInfo(const std::string& account, int value) = 0;
};

}  // namespace tarsel
