/*
 * Compares each reading of the mount points with the set kept in known_ and turns the differences
 * into calls on observers. start() takes a first reading without reporting it and sets a repeating
 * timer that runs checkNow(). checkNow() passes the differences to the two notification methods,
 * which look up their receivers in the controller's registry at that moment. Until start() has set
 * controller_, a check updates known_ but tells nobody.
 */
#include "daemon/core/watchers/VolumeWatcher.h"

#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

VolumeWatcher::VolumeWatcher(Services services) : services_(std::move(services)) {}

VolumeWatcher::~VolumeWatcher() { stop(); }

std::set<std::string> VolumeWatcher::readVolumes() const {
  std::set<std::string> out;
  if (!services_.mounts) return out;
  for (const auto& v : services_.mounts->volumes()) out.insert(v.mountPoint);
  return out;
}

void VolumeWatcher::start(TarselDaemonController& controller) {
  // A second call while timer_ is set changes nothing, so there is one timer and known_ keeps its
  // last reading.
  if (timer_) return;
  controller_ = &controller;
  known_ = readVolumes();
  loop_ = &controller.mainQueue().runLoop();
  timer_ = loop_->scheduleTimer(kPollInterval, true, [this] { checkNow(); }, this);
}

// Setting timer_ to 0 makes a repeated stop() a no-op and lets start() run again. The destructor
// relies on this method because the timer's callback captures this.
void VolumeWatcher::stop() {
  if (loop_ && timer_) loop_->invalidateTimer(timer_);
  timer_ = 0;
}

void VolumeWatcher::checkNow() {
  std::set<std::string> now = readVolumes();
  for (const auto& v : now)
    if (!known_.count(v)) volumesChangedMountedNotification(v);
  for (const auto& v : known_)
    if (!now.count(v)) volumesChangedUnMountedNotification(v);
  // Replaced only after both loops, since both compare with the old set: known {A, B} and now {B,
  // C} report C as mounted and A as unmounted.
  known_ = std::move(now);
}

void VolumeWatcher::volumesChangedMountedNotification(const std::string& volumePath) {
  if (!controller_) return;
  for (const auto& [key, entry] : controller_->registry().fileEnumerationControllers()) {
    if (auto observer = std::dynamic_pointer_cast<VolumeEventObserver>(entry.controller))
      observer->volumeMounted(volumePath);
  }
}

void VolumeWatcher::volumesChangedUnMountedNotification(const std::string& volumePath) {
  if (!controller_) return;
  for (const auto& [key, entry] : controller_->registry().fileEnumerationControllers()) {
    if (auto observer = std::dynamic_pointer_cast<VolumeEventObserver>(entry.controller))
      observer->volumeUnmounted(volumePath);
  }
  observeVolumeUnmountForOngoingBackupOperationsForVolumePath(volumePath);
}

void VolumeWatcher::observeVolumeUnmountForOngoingBackupOperationsForVolumePath(const std::string& volumePath) {
  // The interactive operations the registry keeps (online backups) note a
  // lost volume of their set, so their result names it.
  if (controller_) {
    for (const auto& [name, byUser] : controller_->registry().getAllBackupOperationController())
      for (const auto& [user, operation] : byUser)
        if (auto observer = std::dynamic_pointer_cast<VolumeUnmountObserver>(operation))
          observer->volumeUnmountNotificationForVolumeName(volumePath);
  }
  if (!services_.operations) {
    if (!reportedNoOperations_)
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          "Volume watch: no core operation pipeline in this program; unmounts reach none of its operations", true);
    reportedNoOperations_ = true;
    return;
  }
  for (const auto& operation : services_.operations->getAllOperationController())
    if (operation) operation->volumeUnmountNotificationForVolumeName(volumePath);
}

}  // namespace tarsel
