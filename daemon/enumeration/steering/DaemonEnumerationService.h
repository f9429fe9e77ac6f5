#pragma once
// DaemonEnumerationService: the daemon core's EnumerationService.
//
// Built: the start-up pass over the profiles (for each de-duplicating storage
// account signed in at a profile: the server-index sync check on a worker of
// its own, the last-index refresh, then the profile's enumeration request), the
// sign-in sync check and index refresh, and the account operations of
// ServerIndexSync (device information, countdown record, archive cleanup,
// backup-status reset).
//
// The enumeration steering itself (starting, repeating and re-running
// enumerations, added and deleted items, exclusion changes, file counts) is
// not part of this daemon yet: each such request is one trace line.
//
// Threads: called from the daemon's main queue. The engine runs (the start-up
// pass's and the sign-in index refresh) go to two serial queues of its own,
// so the main queue never waits for an engine; the index refresh of a profile
// still comes before that profile's enumeration request.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/services/EnumerationService.h"
#include "daemon/enumeration/steering/ServerIndexSync.h"
#include "foundation/runtime/DispatchQueue.h"

namespace tarsel {

class DaemonEnumerationService final : public EnumerationService {
 public:
  struct Seams {
    ServerIndexSync::Seams sync;
    // The machine accounts (profiles) the daemon knows.
    std::function<std::vector<std::string>()> profiles;
  };

  explicit DaemonEnumerationService(Seams seams);
  ~DaemonEnumerationService() override;

  ServerIndexSync& indexSync() { return sync_; }
  // Waits until the start-up pass's queued work has run (tests, shutdown).
  void waitForStartUpWork();

  void StartEnumerationForDedupAccounts() override;
  void startEnumeration(const Value& details) override;
  void insertFilesDB(const Value& details) override;
  void deleteFilesDB(const Value& details) override;
  void excludeSettingsChanged(const Value& details) override;
  void saveDeviceInfoWithDict(const Value& deviceInfo) override;
  void performArchiveCleanup(const Value& details) override;
  void resetBackupStatusForAllFilesForUserProfile(const Value& details) override;
  void initiateBackupTimer(const Value& request) override;
  void enumerationNowFromSetting(const std::string& user, const std::string& profile) override;
  void stopLocalBackupAndStartOnlineBackup(const std::string& user, const std::string& profile) override;
  void reStartEnumerationForUser(const std::string& user) override;
  void callForPerformSyncCheck(const Value& details) override;
  void getLastIndexAndUpdate(const std::string& user, const std::string& profile) override;
  void updateFileDetailsClient(const std::string& profile, const std::string& user, const std::string& backupsetType,
                               bool isCDP) override;
  bool isAnyBackupRinning(const std::string& user, const std::string& profile) override;

 private:
  Seams seams_;
  ServerIndexSync sync_;
  DispatchQueue syncCheckQueue_;
  DispatchQueue indexQueue_;
};

}  // namespace tarsel
