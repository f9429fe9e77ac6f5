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
// The enumeration steering: full enumerations (one registered enumeration per
// profile and backup-set type, replaced by each start over an emptied main
// table), the heartbeat's verify-selection schedule, "enumerate now", added
// and deleted backup-set items, exclusion changes, the file-count message,
// local-to-online backup, and the start decision of a continuous backup.
//
// Threads: called from the daemon's main queue and other layers' threads.
// The engine runs (the start-up pass's and the sign-in index refresh) go to
// two serial queues of its own, so the main queue never waits for an engine;
// the index refresh of a profile still comes before that profile's
// enumeration request. Enumeration starts and deletions, with their waits on
// the Clock, run on a third serial queue; each walk on a thread of its own,
// joined when the service ends.

#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <optional>
#include <thread>

#include "daemon/core/services/EnumerationService.h"
#include "daemon/enumeration/services/RunningOperationService.h"
#include "daemon/enumeration/services/SteeringServices.h"
#include "daemon/enumeration/steering/ServerIndexSync.h"
#include "daemon/enumeration/steering/VerifySelectionSchedule.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class DedupFileEnumeration;

class DaemonEnumerationService final : public EnumerationService {
 public:
  // What the service is handed. A missing service: nothing known (no
  // profiles, no enumeration made, no operation or scheduled backup running,
  // the setting unchanged), nothing sent, and the pipeline's work skipped.
  struct Services {
    ServerIndexSync::Services sync;  // its client service also takes the scanning states
    std::shared_ptr<ProfileEnumerationsService> enumerations;
    // The coordinator's running operations.
    std::shared_ptr<const RunningOperationService> operations;
    // The scheduler's and the pipeline's part (restarts, the interactive
    // entry, the de-duplication flag, the cache-database skip).
    std::shared_ptr<BackupPipelineService> pipeline;
    // Where the current-jobs record lies (key "CurrentJobs" when empty).
    std::string currentJobsPath;
    // The machine's mounts: each full enumeration records the mount points
    // of the local disk partitions first (nothing recorded when null).
    std::shared_ptr<const MountTable> mounts;
  };

  explicit DaemonEnumerationService(Services services);
  ~DaemonEnumerationService() override;

  ServerIndexSync& indexSync() { return sync_; }
  // Waits until the start-up pass's queued work has run (tests, shutdown).
  void waitForStartUpWork();

  void StartEnumerationForDedupAccounts() override;
  void startEnumeration(const Value& details) override;
  void insertFilesDB(const Value& details) override;
  void deleteFilesDB(const Value& details) override;
  void excludeSettingsChanged(const Value& details) override;
  void excludeSettingsChangesObservedForDedupUserFromRemote(const Value& details) override;
  void saveDeviceInfoWithDict(const Value& deviceInfo) override;
  void performArchiveCleanup(const Value& details) override;
  void resetBackupStatusForAllFilesForUserProfile(const Value& details) override;
  void initiateBackupTimer(const Value& request) override;
  bool validateBackupTimer(const std::string& profile) override;
  void enumerationNowFromSetting(const std::string& user, const std::string& profile) override;
  void stopLocalBackupAndStartOnlineBackup(const std::string& user, const std::string& profile) override;
  void reStartEnumerationForUser(const std::string& user) override;
  void callForPerformSyncCheck(const Value& details) override;
  void getLastIndexAndUpdate(const std::string& user, const std::string& profile) override;
  void updateFileDetailsClient(const std::string& profile, const std::string& user, const std::string& backupsetType,
                               bool isCDP) override;
  bool isAnyBackupRinning(const std::string& user, const std::string& profile) override;
  void initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) override;
  void checkForEnumeration() override;

  // The registered enumeration of (profile, backup-set type); nullptr when none.
  std::shared_ptr<DedupFileEnumeration> enumerationFor(const std::string& profile, const std::string& user,
                                                       const std::string& backupsetType) const;
  std::shared_ptr<DedupFileEnumeration> createFileEnumerationObject(const std::string& user,
                                                                    const std::string& profile,
                                                                    const std::string& backupsetType);
  // Waits until queued steering work has run and every walk it started has
  // ended (tests, shutdown).
  void waitForSteeringWork();
  bool isDeleteAction() const { return isDeleteAction_.load(); }
  bool isVerifyNowButtonPressed() const { return isVerifyNowButtonPressed_.load(); }

 private:
  void startEnumerationNow(const Value& details);
  void deleteFilesNow(const Value& details);
  void checkForEnumerationOfProfile(const std::string& profile);
  bool writeLastEnumeratedTime(const std::string& path, const std::string& account, Value settings,
                               const std::string& profile);
  std::optional<Value> profileLoginDetails(const std::string& profile) const;
  std::string verifySelectionPath(const std::string& home) const;
  void runWalk(std::shared_ptr<DedupFileEnumeration> enumeration);
  Clock& clock() const;

  Services services_;
  ServerIndexSync sync_;
  DispatchQueue syncCheckQueue_;
  DispatchQueue indexQueue_;
  DispatchQueue steeringQueue_;
  Mutex walksMu_;
  std::vector<std::thread> walks_ TARSEL_GUARDED_BY(walksMu_);
  std::atomic<bool> isDeleteAction_{false};
  std::atomic<bool> isVerifyNowButtonPressed_{false};
};

}  // namespace tarsel
