/*
 * Puts the real implementations behind the platform interfaces the daemon's layers use. The
 * pointers openForRun() fills are null until it runs, and layers copy them while being wired, so a
 * layer wired earlier would keep the nulls.
 */
#include "daemon/wiring/DaemonPlatform.h"

#include "daemon/core/DaemonApplication.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"
#include "platform/events/RealFanotifyEvents.h"
#include "platform/events/RealFolderMoveWatch.h"
#include "platform/events/RealIdleTime.h"
#include "platform/events/RealNetworkEvents.h"
#include "platform/events/RealSessionMonitor.h"
#include "platform/events/RealSleepEvents.h"
#include "platform/machine/RealMachineIdentity.h"
#include "platform/mounts/RealMountTable.h"
#include "platform/notifications/RealDistributedNotifications.h"
#include "platform/power/RealPowerControl.h"
#include "platform/power/RealPowerSources.h"
#include "platform/processes/RealProcessTable.h"

namespace tarsel {

DaemonPlatform::DaemonPlatform() {
  auto realAccounts = std::make_shared<const RealAccounts>();
  // Made before the next line moves realAccounts away, as dereferencing the emptied pointer would
  // be undefined; the move leaves the object itself in place.
  consoleUser = std::make_shared<const RealConsoleUser>(*realAccounts);  // reads through the accounts above
  accounts = std::move(realAccounts);
  loginHistory = systemLoginHistory();
  machine = std::make_shared<const RealMachineIdentity>();
}

// A second call would replace services that wired layers still hold, and could free the session
// bus they keep as a raw pointer.
void DaemonPlatform::openForRun() {
  mounts = std::make_shared<const RealMountTable>();
  processes = std::make_shared<const RealProcessTable>();
  powerSources = std::make_shared<const RealPowerSources>();
  power = std::make_shared<RealPowerControl>();
  sleep = std::make_shared<RealSleepEvents>();
  idle = std::make_shared<const RealIdleTime>();
  network = std::make_shared<RealNetworkEvents>();
  sessions = std::make_shared<RealSessionMonitor>();
  folderMoves = std::make_shared<RealFolderMoveWatch>();
  fileSystemEvents = makeRealFileSystemEvents();
  // On failure sessionBus stays null and start-up continues.
  if (auto bus = RealDistributedNotifications::onSessionBus()) sessionBus = std::move(bus.value());
}

}  // namespace tarsel
