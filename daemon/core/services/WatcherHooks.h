#pragma once
// WatcherHooks: what the daemon core's watchers (heartbeat, backup-set poll,
// volume watch, sleep and idle watchers) call in the layers built above the
// daemon core: the update check, the enumeration, the size calculation and
// the core operation pipeline. Each member is optional; a watcher that finds
// one empty writes one trace line naming the step it skips.
//
// The hooks are set before the watchers start and not changed afterwards.
// Threads: the heartbeat and poll hooks run on those threads; the volume,
// sleep and idle hooks on the daemon's main queue.

#include <functional>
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

struct WatcherHooks {
  // The update check and silent install (every heartbeat).
  std::function<void()> checkForUpdate;
  // Whether a de-duplicating account needs its scheduled re-enumeration, and
  // the re-enumeration itself.
  std::function<bool()> checkDedupStatusFromPlist;
  std::function<void()> checkForEnumeration;
  // The backup-set change checks of the size calculation (every 5 s).
  std::function<void()> backupSetDidChange;
  std::function<void()> localBackupSetDidChange;
  // The running operation controllers of the coordinator that react to
  // unmounts.
  std::function<std::vector<std::shared_ptr<VolumeUnmountObserver>>()> getAllOperationController;
  // The coordinator's sleep (true) and wake (false) handling.
  std::function<void(bool willSleep)> manageSystemSleepForCoreOperations;
  // Every running backup re-reads its bandwidth setting (idle state changed).
  std::function<void()> updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation;
};

}  // namespace tarsel
