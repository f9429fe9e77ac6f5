#pragma once
// DaemonPlatform: the machine's services of the daemon, each made once here
// and handed down by the composition root to every layer that needs it. No
// layer makes a platform object of its own (scripts/platform-objects-check).
//
// Two steps: the constructor makes what the program's entry needs before the
// root check and the console-user wait (the clock, the spawner, the accounts,
// the console user, the login history, the machine's identity); openForRun()
// makes the rest once the daemon runs, as the application starts (the
// watchers, the tables, the session bus).
//
// Threads: made and opened on the main thread; every service it holds is
// safe from the threads its interface names.

#include <memory>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/platform_api/FileSystemEvents.h"
#include "foundation/platform_api/FolderMoveWatch.h"
#include "foundation/platform_api/IdleTime.h"
#include "foundation/platform_api/LoginHistoryService.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/platform_api/NetworkEvents.h"
#include "foundation/platform_api/PowerControl.h"
#include "foundation/platform_api/PowerSources.h"
#include "foundation/platform_api/ProcessTable.h"
#include "foundation/platform_api/SessionMonitor.h"
#include "foundation/platform_api/SleepEvents.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

struct DaemonPlatform {
  // The entry's services.
  DaemonPlatform();
  DaemonPlatform(const DaemonPlatform&) = delete;
  DaemonPlatform& operator=(const DaemonPlatform&) = delete;

  // The rest, once the daemon runs; call once, before the layers are wired.
  void openForRun();

  // The program's one clock, handed to every layer that waits or tells time.
  RealClock clock;
  // The program's one process spawner, handed to every layer that starts a
  // program (the engine, the image tools, the installers).
  RealSpawner spawner;
  std::shared_ptr<const Accounts> accounts;
  std::shared_ptr<const ConsoleUser> consoleUser;
  std::shared_ptr<const LoginHistoryService> loginHistory;
  // This computer, one identity for every layer that names it.
  std::shared_ptr<const MachineIdentity> machine;

  // Made by openForRun().
  std::shared_ptr<const MountTable> mounts;
  std::shared_ptr<const ProcessTable> processes;
  std::shared_ptr<const PowerSources> powerSources;
  std::shared_ptr<PowerControl> power;
  std::shared_ptr<SleepEvents> sleep;
  std::shared_ptr<const IdleTime> idle;
  // Watched by the network watcher; its route reading is also the start-up's
  // reachability test.
  std::shared_ptr<NetworkEvents> network;
  std::shared_ptr<SessionMonitor> sessions;
  std::shared_ptr<FolderMoveWatch> folderMoves;
  std::shared_ptr<FileSystemEvents> fileSystemEvents;
  // The session bus's notifications; none when the bus cannot be reached
  // (then "updateRestoreView" is not posted).
  std::unique_ptr<DistributedNotifications> sessionBus;
};

}  // namespace tarsel
