#pragma once
// What the daemon core's watchers (heartbeat, backup-set poll, volume watch,
// sleep and idle watchers) call in the layers built above the daemon core,
// one small interface per role: the update check, the scheduled
// re-enumeration, the size calculation's backup-set checks and the core
// operation pipeline. Each is optional; a watcher that has none writes one
// trace line naming the step it skips (the sleep and idle handling skip
// silently).
//
// The services are handed in before the watchers start and not changed
// afterwards. Threads: the update, re-enumeration and backup-set services are
// called on the heartbeat and poll threads; the operations service on the
// daemon's main queue.

#include <memory>
#include <string>
#include <vector>

namespace tarsel {

// An enumeration controller (the user registry's "EnumerationObj") that
// follows volumes: the volume watch tells it of each mount and unmount.
class VolumeEventObserver {
 public:
  virtual ~VolumeEventObserver() = default;
  virtual void volumeMounted(const std::string& volumePath) = 0;
  virtual void volumeUnmounted(const std::string& volumePath) = 0;
};

// An operation controller that reacts to the unmount of a volume it uses.
class VolumeUnmountObserver {
 public:
  virtual ~VolumeUnmountObserver() = default;
  virtual void volumeUnmountNotificationForVolumeName(const std::string& volumePath) = 0;
};

// The update check and silent install (every heartbeat).
class UpdateCheckService {
 public:
  virtual ~UpdateCheckService() = default;
  virtual void checkForUpdate() = 0;
};

// The heartbeat's scheduled re-enumeration of a de-duplicating account.
class ScheduledEnumerationService {
 public:
  virtual ~ScheduledEnumerationService() = default;
  // Whether the account needs its scheduled re-enumeration now.
  virtual bool checkDedupStatusFromPlist() = 0;
  // The re-enumeration itself.
  virtual void checkForEnumeration() = 0;
};

// The size calculation's backup-set change checks (every 5 s).
class BackupSetChangeService {
 public:
  virtual ~BackupSetChangeService() = default;
  virtual void backupSetDidChange() = 0;
  virtual void localBackupSetDidChange() = 0;
};

// The core operation pipeline as the machine's events reach it.
class OperationEventsService {
 public:
  virtual ~OperationEventsService() = default;
  // The running operation controllers that react to unmounts.
  virtual std::vector<std::shared_ptr<VolumeUnmountObserver>> getAllOperationController() = 0;
  // The coordinator's sleep (true) and wake (false) handling.
  virtual void manageSystemSleepForCoreOperations(bool willSleep) = 0;
  // Every running backup re-reads its bandwidth setting (idle state changed).
  virtual void updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() = 0;
};

}  // namespace tarsel
