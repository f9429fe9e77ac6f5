#pragma once
// VolumeWatcher: mounts and unmounts of volumes, found by reading the mount
// table again every interval (2 s) on the daemon's main queue and comparing
// its volumes (mount points inside the mount roots) with the last reading.
// Each new volume is handed to every enumeration controller of the user
// registry that follows volumes; each volume gone to those controllers, then
// to the registry's interactive operations and every running operation
// controller of the pipeline that react to unmounts.
//
// Threads: start/stop and the fan-out run on the daemon's main queue;
// checkNow() may be called there by tests. The controller outlives the watcher.

#include <memory>
#include <set>
#include <string>

#include "daemon/core/services/WatcherServices.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/RunLoop.h"

namespace tarsel {

class TarselDaemonController;

class VolumeWatcher {
 public:
  static constexpr auto kPollInterval = std::chrono::seconds(2);

  struct Services {
    std::shared_ptr<const MountTable> mounts;  // none: no volumes
    // The running operations told of unmounts; none: only the enumerations
    // hear of them (traced once).
    std::shared_ptr<OperationEventsService> operations;
  };

  explicit VolumeWatcher(Services services);
  ~VolumeWatcher();
  VolumeWatcher(const VolumeWatcher&) = delete;
  VolumeWatcher& operator=(const VolumeWatcher&) = delete;

  // Takes the current volumes as known and polls from now on.
  void start(TarselDaemonController& controller);
  void stop();
  // One reading of the table and the fan-out of its changes.
  void checkNow();

  void volumesChangedMountedNotification(const std::string& volumePath);
  void volumesChangedUnMountedNotification(const std::string& volumePath);
  void observeVolumeUnmountForOngoingBackupOperationsForVolumePath(const std::string& volumePath);

 private:
  std::set<std::string> readVolumes() const;

  const Services services_;
  TarselDaemonController* controller_ = nullptr;
  RunLoop* loop_ = nullptr;
  RunLoop::TimerId timer_ = 0;
  std::set<std::string> known_;
  bool reportedNoOperations_ = false;
};

}  // namespace tarsel
