/*
 * Turns sleep, idle and network events into notifications and calls to the running operations.
 * Sleep and network callbacks hop to the main queue before they post, while the idle timer already
 * runs there and calls this object as its delegate. Sleep events take a detour: they are posted
 * here, and the controller's observers call back into the two event handlers. The shared alive_
 * flag lets callbacks that outlast this object notice that it is gone. The controller must be set
 * before any watch is started.
 */
#include "daemon/core/watchers/PowerIdleNetworkWatchers.h"

#include <unistd.h>

#include <filesystem>

#include "daemon/core/messages/DaemonNotifications.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

namespace {

std::string idleStatePath() { return standardizePath(MVLocalizedString("SystemIdleStateFilePath")); }

}  // namespace

PowerIdleNetworkWatchers::PowerIdleNetworkWatchers(Services services) : services_(std::move(services)) {}

PowerIdleNetworkWatchers::~PowerIdleNetworkWatchers() {
  // Cleared before the sources are stopped, so a callback that arrives late returns early. The
  // idle timer belongs to the main queue's loop and is destroyed there; when already on that queue
  // it is reset directly, since a sync would wait for itself.
  alive_->store(false);
  if (services_.sleep) services_.sleep->stop();
  if (services_.network) services_.network->stop();
  if (controller_ && mIdleTimer_) {
    if (controller_->mainQueue().isCurrent()) mIdleTimer_.reset();
    else controller_->mainQueue().sync([this] { mIdleTimer_.reset(); });
  }
}

void PowerIdleNetworkWatchers::setDaemonController(TarselDaemonController* controller) { controller_ = controller; }

void PowerIdleNetworkWatchers::startIdleTimer(double intervalSeconds) {
  // The timer works with the idle source by reference; services_ keeps that source alive and,
  // being declared earlier, is destroyed after the timer.
  if (!controller_ || !services_.idle || mIdleTimer_) return;
  mIdleTimer_ =
      std::make_unique<SystemIdleTimer>(intervalSeconds, *services_.idle, controller_->mainQueue().runLoop(), this);
}

void PowerIdleNetworkWatchers::bandwidthUpdate() {
  if (services_.operations) services_.operations->updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation();
}

void PowerIdleNetworkWatchers::timerBeginsIdling(SystemIdleTimer&) {
  // The flag and the file change before the operations are told, so a re-read made during that
  // call finds the new state.
  idle_ = true;
  const std::string path = idleStatePath();
  if (!path.empty() && path[0] == '/') {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    (void)writeFileAtomically(path, "", 0644);
  }
  bandwidthUpdate();
}

void PowerIdleNetworkWatchers::timerFinishedIdling(SystemIdleTimer&) {
  idle_ = false;
  if (const std::string path = idleStatePath(); !path.empty()) (void)::unlink(path.c_str());
  bandwidthUpdate();
}

void PowerIdleNetworkWatchers::sleepEventHandler() {
  if (services_.operations) services_.operations->manageSystemSleepForCoreOperations(true);
}

void PowerIdleNetworkWatchers::wakeEventHandler() {
  if (services_.operations) services_.operations->manageSystemSleepForCoreOperations(false);
}

void PowerIdleNetworkWatchers::startSleepWakeWatch() {
  if (!controller_ || !services_.sleep) return;
  TarselDaemonController* controller = controller_;
  auto alive = alive_;
  auto st = services_.sleep->start([controller, alive](bool willSleep) {
    if (!alive->load()) return;
    // The queued block uses only the controller, which outlives this object, so it needs no second
    // look at alive.
    controller->mainQueue().async([controller, willSleep] {
      controller->notificationCenter().post(willSleep ? kWorkspaceWillSleepNotification : kWorkspaceDidWakeNotification);
    });
  });
  if (!st) daemonTrace("Sleep and wake watch could not start: " + st.message());
}

void PowerIdleNetworkWatchers::constructNWReachablityObject() {
  if (!controller_ || !services_.network) return;
  TarselDaemonController* controller = controller_;
  auto network = services_.network;
  auto alive = alive_;
  auto st = network->start([this, controller, network, alive] {
    if (!alive->load()) return;
    const bool reachable = network->isReachable();
    // Reachability is read at the event and carried along by value. The flag is tested again
    // because this object may be destroyed while the block waits in the queue.
    controller->mainQueue().async([this, alive, reachable] {
      if (alive->load()) networkReachabilityCallback(reachable);
    });
  });
  if (!st) daemonTrace("Network reachability watch could not start: " + st.message());
}

void PowerIdleNetworkWatchers::networkReachabilityCallback(bool reachable) {
  if (!controller_) return;
  if (!reachable) {
    reachable_ = false;
    controller_->notificationCenter().post(kNetworkReachabilityNotification,
                                           Value::makeDictionary({{"Rechability", Value(0)}}));
    return;
  }
  // Only the reachable side is filtered. Starting from false, the events 1, 1, 0, 0, 1 post 1, 0,
  // 0, 1.
  if (reachable_) return;
  reachable_ = true;
  controller_->notificationCenter().post(kNetworkReachabilityNotification,
                                         Value::makeDictionary({{"Rechability", Value(1)}}));
}

}  // namespace tarsel
