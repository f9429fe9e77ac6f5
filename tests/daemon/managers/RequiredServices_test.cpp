// The user registry and the searches' databases are required of the layers
// that use them: made without them, a class refuses at once instead of
// reaching a process-wide registry.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "daemon/core/DaemonMessageHandlers.h"
#include "daemon/core/TarselDaemonController.h"
#include "daemon/enumeration/CDPController.h"
#include "daemon/enumeration/FSWatcher.h"
#include "daemon/enumeration/cdp/TarselVexloCDPBackupController.h"
#include "daemon/database/search/SearchController.h"
#include "daemon/database/search/TarselRestoreSearchController.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/enumeration/steering/ServerIndexSync.h"
#include "daemon/managers/TarselRsyncBackupManager.h"
#include "daemon/managers/ThumbnailOperationManager.h"
#include "daemon/schedule_logs/DaemonEndOfRunReport.h"
#include "daemon/schedule_logs/DaemonScheduler.h"
#include "daemon/schedule_logs/MachineDetailsReport.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/TarselUserData.h"
#include "tests/support/ExpectRefused.h"

namespace tarsel {
namespace {

TEST(RequiredServices, AClassMadeWithoutItsRegistryOrDatabasesIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"DedupFileEnumeration", [] { DedupFileEnumeration e(DedupFileEnumeration::Services{}); }},
      {"ServerIndexSync", [] { ServerIndexSync s(ServerIndexSync::Services{}); }},
      {"ThumbnailOperationManager",
       [] { ThumbnailOperationManager m(ClientUser{}, ThumbnailOperationManager::Services{}); }},
      {"TarselRestoreSearchController",
       [] { TarselRestoreSearchController c(TarselUserData{}, RestoreSearchServices{}); }},
      {"SearchController", [] { SearchController c(ClientUser{}, SearchControllerServices{}); }},
      {"DaemonMessageHandlers", [] { DaemonMessageHandlers h(DaemonMessageHandlers::Services{}); }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.make(), std::invalid_argument) << c.what;
}

// The daemon's own flows share one session-log controller (the cleanups' run
// logs set the start time the end-of-run report reads): a layer made without
// it refuses, naming itself, instead of reaching a process-wide one. (The
// cleanups' rows are in the cleanup tests.)
TEST(RequiredServices, AFlowMadeWithoutTheSessionLogControllerIsRefusedAndNamed) {
  VirtualClock clock(VirtualClock::defaultStart());
  struct Case {
    std::string layer;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"DaemonScheduler", [] { DaemonScheduler d{DaemonScheduler::Services{}}; }},
      {"MachineDetailsReport", [] { MachineDetailsReport r{MachineDetailsReport::Services{}}; }},
      {"DaemonEndOfRunReport",
       [&clock] {
         DaemonEndOfRunReport::Services s;
         s.clock = &clock;
         DaemonEndOfRunReport r{std::move(s)};
       }},
  };
  for (const auto& c : cases) test::expectRefused(c.make, c.layer + " was built without a session log controller");
}

// Without the account types a manager would take every account for a storage
// one: it refuses to be made, naming what is missing.
TEST(RequiredServices, AnOperationManagerMadeWithoutTheAccountTypesIsRefusedAndNamesThem) {
  VirtualClock clock(VirtualClock::defaultStart());
  FakeAccounts accounts;
  FakeMountTable mounts;
  TarselCoreOperationManagerServices services;
  services.clock = &clock;
  services.accounts = &accounts;
  services.mounts = &mounts;
  try {
    TarselRsyncBackupManager manager(services, EnumerationManagerOptions{}, RealSpawner::shared());
    ADD_FAILURE() << "made without the account types";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("accountTypes"), std::string::npos) << e.what();
  }
}

// The layers that post onto the program's main loop are handed it: made
// without it they refuse, naming themselves, instead of reaching a
// process-wide loop.
TEST(RequiredServices, ALayerMadeWithoutItsLoopIsRefusedAndNamed) {
  VirtualClock clock(VirtualClock::defaultStart());
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"FSWatcher was built without a loop", [] { FSWatcher w{FSWatcher::Services{}}; }},
      {"CDPController was built without a loop",
       [&clock] {
         CDPController::Services s;
         s.clock = &clock;
         CDPController c("acct", "mac", "Online", true, std::move(s));
       }},
      {"TarselVexloCDPBackupController was built without a loop",
       [&clock] {
         TarselVexloCDPBackupController::Services s;
         s.clock = &clock;
         TarselVexloCDPBackupController c{std::move(s)};
       }},
  };
  for (const auto& c : cases) test::expectRefused(c.make, c.what);
}

// The daemon's core takes the program's main queue, registry and notification
// centre from the composition root: made without one it refuses, naming itself
// and what is missing, instead of reaching the process's own.
TEST(RequiredServices, TheDaemonsCoreMadeWithoutItsQueueOrRegistryIsRefusedAndNamed) {
  VirtualClock clock(VirtualClock::defaultStart());
  DispatchQueue queue("required-services-main", &clock);
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"TarselDaemonController was built without a main queue",
       [&clock] {
         TarselDaemonController::Services s;
         s.clock = &clock;
         TarselDaemonController c(std::move(s), DaemonServices{});
       }},
      {"TarselDaemonController was built without a user registry",
       [&clock, &queue] {
         TarselDaemonController::Services s;
         s.clock = &clock;
         s.mainQueue = &queue;
         TarselDaemonController c(std::move(s), DaemonServices{});
       }},
      {"DaemonMessageHandlers was built without a daemon controller",
       [] { DaemonMessageHandlers h(DaemonMessageHandlers::Services{}); }},
  };
  for (const auto& c : cases) test::expectRefused(c.make, c.what);
}

}  // namespace
}  // namespace tarsel
