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
// no state of its own beyond the services.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/ControllerRequestServices.h"
#include "daemon/core/services/DaemonCoreWatchers.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ControllerServiceRequests final : public ServiceRequestsService {
 public:
  // What the requests are handed. A missing service: nothing known (no
  // console user, no home, no profiles, no volumes, no protected set),
  // nothing sent, and the other layers' work skipped.
  struct Services {
    std::shared_ptr<const MachineUsersService> users;
    std::shared_ptr<MonitorMessageService> messages;
    std::shared_ptr<SignedInProfilesService> profiles;
    std::shared_ptr<BackupSetCacheService> cache;
    std::shared_ptr<MachineAdoptionService> adoption;
  };

  explicit ControllerServiceRequests(Services services);
  // The program sets the cache check once continuous protection exists,
  // before any request arrives.
  void setBackupSetCache(std::shared_ptr<BackupSetCacheService> cache) { services_.cache = std::move(cache); }
  bool hasBackupSetCache() const { return services_.cache != nullptr; }
  // The program sets the adoption stops once remote access exists, before any
  // request arrives.
  void setAdoption(std::shared_ptr<MachineAdoptionService> adoption) { services_.adoption = std::move(adoption); }
  bool hasAdoption() const { return services_.adoption != nullptr; }

  // ServiceRequestsService
  void CheckFullDiskAccessPermissionOfDaemon(const Value& details) override;
  void senndFDAMessageToMonitor(const Value& details) override;
  void updateCacheDBSkip(const std::string& user, const std::string& profile) override;
  void stopSyncForUser(const std::string& user, const std::string& profile) override;

  void stopAllOperationOnMachineAdoptforUser(const std::string& account, const std::string& deviceId) override;
  // Gives the restored entries `names` of the last restore folder to `macUser`.
  // Returns how many entries were handed over.
  int changeRestoreLocationPermissionForFiles(const std::vector<std::string>& names, const std::string& macUser,
                                              const std::string& account);
  bool isMagicFileExists() const;
  bool isW2Account(const std::string& key) const;
  std::string scheduleTimeString(Clock::WallTime when) const;

 private:
  std::string fullDiskAccessAnswer() const;

  std::string consoleUserName() const;
  std::optional<std::string> homeOf(const std::string& macUser) const;

  Services services_;
};

}  // namespace tarsel
