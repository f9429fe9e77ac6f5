#pragma once
// HeartbeatService: the daemon controller's periodic bodies and start-up
// housekeeping.
//
// - Heartbeat (its own thread and run loop, every 30 s): the update check,
//   reloading the account while none is known, the scheduled re-enumeration,
//   the uninstaller's kill flag and the storage-service flag.
// - Backup-set poll (own thread, every 5 s): the size calculation's backup-set
//   change checks.
// - Periodic clean-up (own thread, every 24 h).
// - Volume watch (VolumeWatcher, on the main queue).
// - Housekeeping: support folders, log trimming, leftover process files and
//   stale status keys.
// A failure (exception) inside the heartbeat's kill-flag step or the poll
// ends the daemon through the controller; other bodies trace it and go on.
// Every interval runs on the controller's Clock.
//
// Ownership: made before the controller, handed the controller by its
// constructor; the controller outlives it.

#include <atomic>
#include <memory>

#include "daemon/core/watchers/VolumeWatcher.h"
#include "daemon/core/services/DaemonCoreWatchers.h"
#include "daemon/core/services/WatcherServices.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/DispatchQueue.h"

namespace tarsel {

class HeartbeatService final : public HousekeepingService {
 public:
  static constexpr auto kHeartbeatInterval = std::chrono::seconds(30);
  static constexpr auto kBackupSetPollInterval = std::chrono::seconds(5);
  static constexpr auto kPeriodicCleanupInterval = std::chrono::seconds(86400);
  static constexpr auto kSetUserDataDelay = std::chrono::seconds(30);

  // Each member is optional (see WatcherServices.h).
  struct Services {
    std::shared_ptr<const MountTable> mounts;  // none: no volumes
    std::shared_ptr<UpdateCheckService> update;
    std::shared_ptr<ScheduledEnumerationService> enumeration;
    std::shared_ptr<BackupSetChangeService> backupSets;
    std::shared_ptr<OperationEventsService> operations;  // the unmounts' receivers
  };

  explicit HeartbeatService(Services services);
  ~HeartbeatService() override;
  HeartbeatService(const HeartbeatService&) = delete;
  HeartbeatService& operator=(const HeartbeatService&) = delete;

  void setDaemonController(TarselDaemonController* controller) override;
  void checkForApplicationSupportFolders() override;
  void cleanupLogFiles() override;
  void monitorVolumes() override;
  void startCheckForUpdateTimer() override;
  void checkForStopTransferTimer() override;
  void startPeriodicCleanupTimer() override;
  void clearSchedulerBackupStatus() override;
  void deleteProcessFilesForAllAccounts() override;

  // The bodies (heartbeat thread, poll thread).
  void checkForUpdate();
  void checkForStopTransfer();
  // YES while the account's storage-service user-details file exists.
  // (The flag itself is the controller's.)
  bool mIsVexloUser() const;
  VolumeWatcher& volumeWatcher() { return volumes_; }

 private:
  void skippedOnce(std::atomic<bool>& flag, const std::string& step);
  std::unique_ptr<DispatchQueue> startThread(const char* name, Clock::Duration interval, std::function<void()> body);

  const Services services_;
  VolumeWatcher volumes_;
  TarselDaemonController* controller_ = nullptr;
  std::atomic<bool> noUpdateCheck_{false}, noEnumeration_{false}, noSizeCheck_{false}, noCleanup_{false};
  std::unique_ptr<DispatchQueue> heartbeat_;
  std::unique_ptr<DispatchQueue> poll_;
  std::unique_ptr<DispatchQueue> cleanup_;
};

}  // namespace tarsel
