// The user registry and the searches' databases are required of the layers
// that use them: made without them, a class refuses at once instead of
// reaching a process-wide registry.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "daemon/core/messages/DaemonMessageHandlers.h"
#include "daemon/core/local_storage/DaemonBackupDatabaseService.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/watchers/UninstallWatcher.h"
#include "daemon/core/watchers/UpdateChecker.h"
#include "daemon/database/controller/ArchiveCleanupDBRecreateController.h"
#include "daemon/database/search/OlderAccountSearch.h"
#include "daemon/database/server/ServerDatabaseDownloadScheduler.h"
#include "daemon/database/server/TSAccountServerDBDownloader.h"
#include "daemon/database/server/TSServerDatabaseDownloader.h"
#include "daemon/enumeration/CDPController.h"
#include "daemon/enumeration/FSWatcher.h"
#include "daemon/enumeration/cdp/TarselVexloCDPBackupController.h"
#include "daemon/database/search/SearchController.h"
#include "daemon/database/search/TarselRestoreSearchController.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/enumeration/steering/ServerIndexSync.h"
#include "daemon/managers/CoreOperationManagerFactory.h"
#include "daemon/managers/restore/EngineRestoreSearch.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupManager.h"
#include "daemon/managers/TarselRsyncBackupManager.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailBackupManager.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailGenerator.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailOperationManager.h"
#include "daemon/operations/Backup.h"
#include "daemon/operations/controllers/ClientTSXattrBackupManager.h"
#include "daemon/schedule_logs/reports/DaemonEndOfRunReport.h"
#include "daemon/schedule_logs/reports/DaemonOperationReports.h"
#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "daemon/schedule_logs/reports/EngineAuxiliaryUpload.h"
#include "daemon/schedule_logs/reports/MachineDetailsReport.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "foundation/users/UserDS.h"
#include "tests/daemon/enumeration/EnumerationFakes.h"
#include "tests/daemon/operations/FakeOperationObjects.h"
#include "tests/support/RealTestSpawner.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/TarselUserData.h"
#include "tests/support/ExpectRefused.h"

namespace tarsel {
namespace {

// Builds classes with one or more required services left out and expects the constructor, or the
// factory function, to refuse. The tests share one pattern: a table pairs an expected text with a
// function that builds the object, and a loop hands each row to a common check. Because a
// constructor reports the first gap it finds, a row that targets a later requirement first fills
// in those checked before it. The rows therefore also pin the order of the checks, and a new
// requirement placed early in a constructor can break rows that look unrelated.
TEST(RequiredServices, AClassMadeWithoutItsRegistryOrDatabasesIsRefused) {
  VirtualClock clock(VirtualClock::defaultStart());
  UserDS registry(UserDS::Services{});
  struct Case {
    const char* what;
    // Called only inside the check, so that the exception is caught there. The functions hold
    // references to the locals above and must not outlive the test.
    std::function<void()> make;
    // When set, the refusal says exactly this.
    std::string message = {};
  };
  // Most rows leave out everything at once and do not say which gap is reported first. Only the
  // row for the profile objects fixes its message.
  const Case cases[] = {
      {"DedupFileEnumeration", [] { DedupFileEnumeration e(DedupFileEnumeration::Services{}); }},
      // Its backup database comes only from the profile objects it is handed.
      {"DedupFileEnumeration without the profile objects",
       [&] {
         // Clock, registry and spawner are all supplied here, so the profile objects are the gap
         // that gets reported.
         DedupFileEnumeration::Services s;
         s.clock = &clock;
         s.registry = &registry;
         s.spawner = &test::realSpawner();
         DedupFileEnumeration e(std::move(s));
       },
       "DedupFileEnumeration was built without the profile objects"},
      {"ServerIndexSync", [] { ServerIndexSync s(ServerIndexSync::Services{}); }},
      {"ThumbnailOperationManager",
       [] { ThumbnailOperationManager m(ClientUser{}, ThumbnailOperationManager::Services{}); }},
      {"TarselRestoreSearchController",
       [] { TarselRestoreSearchController c(TarselUserData{}, RestoreSearchServices{}); }},
      {"SearchController", [] { SearchController c(ClientUser{}, SearchControllerServices{}); }},
      {"DaemonMessageHandlers", [] { DaemonMessageHandlers h(DaemonMessageHandlers::Services{}); }},
  };
  for (const auto& c : cases) {
    // Without a message only the exception's type is checked; with one, the text is checked as
    // well.
    if (c.message.empty())
      EXPECT_THROW(c.make(), std::invalid_argument) << c.what;
    else
      test::expectRefused(c.make, c.message);
  }
}

// The daemon's own flows share one session-log controller (the cleanups' run
// logs set the start time the end-of-run report reads): a layer made without
// it refuses, naming itself, instead of reaching a process-wide one. (The
// cleanups' rows are in the cleanup tests.)
TEST(RequiredServices, AFlowMadeWithoutTheSessionLogControllerIsRefusedAndNamed) {
  // Needed by the last row only; the other two build from empty services.
  VirtualClock clock(VirtualClock::defaultStart());
  struct Case {
    std::string layer;
    std::function<void()> make;
  };
  // The scheduler and the machine report are given nothing at all and must still name the session
  // log controller, so no other missing service may be reported before it.
  const Case cases[] = {
      {"DaemonScheduler", [] { DaemonScheduler d{DaemonScheduler::Services{}}; }},
      {"MachineDetailsReport", [] { MachineDetailsReport r{MachineDetailsReport::Services{}}; }},
      {"DaemonEndOfRunReport",
       [&clock] {
         // With empty services this report complains about its clock instead, so the clock is
         // filled in to get to the next check.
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
  // The account types are the one thing left unset here; clock, accounts and mounts are given, and
  // the spawner is passed separately below.
  TarselCoreOperationManagerServices services;
  services.clock = &clock;
  services.accounts = &accounts;
  services.mounts = &mounts;
  // Caught by hand because only a part of the message is checked, not its whole wording.
  try {
    TarselRsyncBackupManager manager(services, EnumerationManagerOptions{}, test::realSpawner());
    // Reached only when the constructor returned without throwing.
    ADD_FAILURE() << "made without the account types";
  } catch (const std::invalid_argument& e) {
    // It is enough that the message contains the name of the missing service. The full text is
    // printed when it does not.
    EXPECT_NE(std::string(e.what()).find("accountTypes"), std::string::npos) << e.what();
  }
}

// The layers that post onto the program's main loop are handed it: made
// without it they refuse, naming themselves, instead of reaching a
// process-wide loop.
TEST(RequiredServices, ALayerMadeWithoutItsLoopIsRefusedAndNamed) {
  VirtualClock clock(VirtualClock::defaultStart());
  struct Case {
    // Here the row holds the full message, while other tables hold only the name and add the
    // ending in the loop.
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"FSWatcher was built without a loop", [] { FSWatcher w{FSWatcher::Services{}}; }},
      {"CDPController was built without a loop",
       [&clock] {
         // The clock is supplied so that the refusal can only be about the loop, not about a
         // missing clock.
         CDPController::Services s;
         s.clock = &clock;
         CDPController c("acct", "mac", "Online", true, std::move(s));
       }},
      {"TarselVexloCDPBackupController was built without a loop",
       [&clock] {
         // Without a clock this class refuses for that reason first, so the row has to provide one
         // to reach the check for the loop.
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
TEST(RequiredServices, TheDaemonsCoreMadeWithoutItsQueueRegistryOrCentreIsRefusedAndNamed) {
  VirtualClock clock(VirtualClock::defaultStart());
  // The queue runs on the virtual clock and is handed over by address only. Like the clock and the
  // registry, it is declared before the table so that it outlives the rows.
  DispatchQueue queue("required-services-main", &clock);
  UserDS registry(UserDS::Services{});
  SessionLogController::Services logServices;
  logServices.clock = &clock;
  // This variable owns the controller. The report's services take a plain pointer to it, so it
  // must stay alive while the rows run.
  const auto sessionLogs = OnlineLogController::make(logServices);
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  // The three rows for the daemon controller add one service at a time. With a clock alone it
  // misses the queue, with the queue added it misses the registry, and with both it misses the
  // notification centre.
  const Case cases[] = {
      {"TarselDaemonController was built without a main queue",
       [&clock] {
         // Only the clock is set, which makes the main queue the first gap.
         TarselDaemonController::Services s;
         s.clock = &clock;
         TarselDaemonController c(std::move(s), DaemonServices{});
       }},
      {"TarselDaemonController was built without a user registry",
       [&clock, &queue] {
         // Clock and queue are set, so the check moves on to the user registry.
         TarselDaemonController::Services s;
         s.clock = &clock;
         s.mainQueue = &queue;
         TarselDaemonController c(std::move(s), DaemonServices{});
       }},
      {"TarselDaemonController was built without a notification centre",
       [&clock, &queue, &registry] {
         // Clock, queue and registry are set, which leaves the notification centre. A further
         // requirement checked before the centre would have to be filled in here too.
         TarselDaemonController::Services s;
         s.clock = &clock;
         s.mainQueue = &queue;
         s.registry = &registry;
         TarselDaemonController c(std::move(s), DaemonServices{});
       }},
      {"DaemonEndOfRunReport was built without a notification centre",
       [&clock, &sessionLogs] {
         // The report checks its clock, then the session logs, then the centre. The first two are
         // covered by tests of their own and are supplied here.
         DaemonEndOfRunReport::Services s;
         s.clock = &clock;
         s.sessionLogs = sessionLogs.get();
         DaemonEndOfRunReport r{std::move(s)};
       }},
      {"DaemonOperationReports was built without a notification centre",
       [&clock] {
         // This class takes its clock through the nested session log services, not through a field
         // of its own services.
         DaemonOperationReports::Services s;
         s.sessionLog.clock = &clock;
         DaemonOperationReports r{std::move(s)};
       }},
      {"DaemonMessageHandlers was built without a daemon controller",
       [] { DaemonMessageHandlers h(DaemonMessageHandlers::Services{}); }},
  };
  for (const auto& c : cases) test::expectRefused(c.make, c.what);
}

// Every layer that starts a program (the engine, the image tools, the
// installers) is handed the program's spawner: made without one it refuses,
// naming itself, instead of starting children on a process-wide one.
TEST(RequiredServices, ALayerThatStartsProgramsMadeWithoutASpawnerIsRefusedAndNamed) {
  // Shared by the rows below, which take its address. Most of these classes check their clock
  // before the spawner, so a row without it would report the wrong gap.
  VirtualClock clock(VirtualClock::defaultStart());
  UserDS registry(UserDS::Services{});
  FakeAccounts accounts;
  FakeMountTable mounts;
  // Does nothing when a job ends. It exists so that the thumbnail manager's job service is not
  // null and the check gets as far as the spawner.
  struct NoJobs final : ThumbnailJobService {
    void thumbnailJobFinishedForUser(const std::string&) override {}
  };
  // A manager's services with everything it requires but the spawner.
  auto managerServices = [&] {
    // Returns a new copy on each call, so a row can change it or move from it without affecting
    // the others.
    TarselCoreOperationManagerServices s;
    s.clock = &clock;
    s.accounts = &accounts;
    s.mounts = &mounts;
    // Has to be set, because a manager without account types is refused for that reason. The 0
    // stands for a storage account.
    s.accountTypes = std::make_shared<test::FixedAccountType>(0);
    return s;
  };
  struct Case {
    // The name in the refusal, which is not always that of the class being built. The rsync
    // manager is refused in the name of TarselCoreOperationManager, TSServerDatabaseDownloader as
    // ServerDatabasePagedDownloader, and VexloSearchController as OlderAccountSearch.
    std::string layer;
    std::function<void()> make;
  };
  // Rows that call a factory, such as coreOperationManagerFactory or engineAuxiliaryUpload, expect
  // the refusal from that call itself and not later, when the thing it makes is first used. Their
  // results are therefore dropped. The rsync row passes a spawner as its own argument but none in
  // the services, and the services are what is refused.
  const Case cases[] = {
      {"DedupFileEnumeration",
       [&] {
         // Clock and registry come before the spawner. The profile objects are missing as well but
         // are checked later, so they may stay unset.
         DedupFileEnumeration::Services s;
         s.clock = &clock;
         s.registry = &registry;
         DedupFileEnumeration e(std::move(s));
       }},
      {"ServerIndexSync",
       [&] {
         // Empty services would be refused for the missing clock; the registry is filled in too,
         // so that the spawner is what remains.
         ServerIndexSync::Services s;
         s.clock = &clock;
         s.registry = &registry;
         ServerIndexSync sync(std::move(s));
       }},
      {"ServerDatabasePagedDownloader",
       [&] {
         // This row and the next use the same services type. Each downloader must still report the
         // gap under its own name.
         ServerDatabaseDownloadServices s;
         s.clock = &clock;
         TSServerDatabaseDownloader d("alice", "anna", std::move(s));
       }},
      {"TSAccountServerDBDownloader",
       [&] {
         ServerDatabaseDownloadServices s;
         s.clock = &clock;
         TSAccountServerDBDownloader d("alice", "anna", std::move(s));
       }},
      {"ServerDatabaseDownloadScheduler",
       [&] {
         // The scheduler has to refuse on its own when it is made, and not leave it to a
         // downloader that it starts later.
         ServerDatabaseSchedulerServices s;
         s.clock = &clock;
         ServerDatabaseDownloadScheduler d(std::move(s));
       }},
      {"OlderAccountSearch",
       [&] {
         // Only the clock is given; the search must name the spawner before anything else it may
         // lack.
         CommandSearchServices s;
         s.clock = &clock;
         VexloSearchController c(std::move(s));
       }},
      {"TarselCoreOperationManager",
       [&] { TarselRsyncBackupManager m(managerServices(), EnumerationManagerOptions{}, test::realSpawner()); }},
      {"TarselDBFetchBackupManager",
       [&] {
         // The common manager services get their spawner here, since otherwise the refusal would
         // come in the name of TarselCoreOperationManager. What is still missing is the spawner in
         // the manager's own options.
         auto s = managerServices();
         s.spawner = &test::realSpawner();
         TarselDBFetchBackupManager m(std::move(s), DBFetchManagerOptions{});
       }},
      {"coreOperationManagerFactory", [&] { (void)coreOperationManagerFactory(registry, clock, {}); }},
      {"EngineRestoreSearch", [] { (void)engineRestoreSearchFactory(EngineRestoreSearchServices{}); }},
      {"ThumbnailGenerator", [] { ThumbnailGenerator g("", ThumbnailGenerator::Tools{}); }},
      {"ThumbnailOperationManager",
       [&] {
         // Clock, account kinds and jobs are all filled in, so the spawner is the gap that gets
         // named. The account data stays empty, as the constructor must refuse before it matters.
         ThumbnailOperationManager::Services s;
         s.clock = &clock;
         s.accountKinds = std::make_shared<test::FakeAccountKinds>();
         s.jobs = std::make_shared<NoJobs>();
         ThumbnailOperationManager m(ClientUser{}, std::move(s));
       }},
      {"ThumbnailBackupManager",
       [&] {
         // The clock alone is enough to get to the spawner check; the empty account must not be
         // what is refused.
         ThumbnailBackupManager::Services s;
         s.clock = &clock;
         ThumbnailBackupManager m(ThumbnailBackupManager::Account{}, std::move(s));
       }},
      {"Backup",
       [&] {
         // Backup is refused for its clock first, so it is given one. The two upload rows that
         // follow pass entirely empty backup services and must still name the spawner, each under
         // its own name.
         Backup::Services s;
         s.clock = &clock;
         Backup b(Backup::Settings{}, std::move(s));
       }},
      {"EngineXattrListUpload", [] { (void)ClientTSXattrBackupManager::engineUpload(Backup::Services{}); }},
      {"EngineAuxiliaryUpload", [] { (void)engineAuxiliaryUpload(Backup::Services{}); }},
      {"UninstallWatcher", [] { UninstallWatcher w{UninstallWatcher::Services{}}; }},
      {"UpdateChecker", [] { UpdateChecker c{UpdateChecker::Services{}}; }},
      {"ArchiveCleanupDBRecreateController",
       [&] {
         // With empty services this controller reports its clock; with one it must go on to ask
         // for the spawner.
         ArchiveCleanupDBRecreateController::Services s;
         s.clock = &clock;
         ArchiveCleanupDBRecreateController c(Value(), std::move(s));
       }},
      {"DaemonBackupDatabaseService",
       [&] {
         // Everything but the clock is left out, so the spawner has to be the next thing this
         // service checks.
         DaemonBackupDatabaseService::Services s;
         s.clock = &clock;
         DaemonBackupDatabaseService d(std::move(s));
       }},
  };
  // The ending is the same for all rows, which gives, for example, "Backup was built without a
  // spawner". A new class that starts programs belongs in the table with whatever it checks
  // earlier filled in.
  for (const auto& c : cases) test::expectRefused(c.make, c.layer + " was built without a spawner");
}

}  // namespace
}  // namespace tarsel
