// TarselDaemon: the root backup daemon. The entry sequence lives in
// foundation/program and the application in daemon/core so that both can be
// tested; this file only wires the seams.
#include "daemon/core/ConsoleUserWatcher.h"
#include "daemon/core/DaemonApplication.h"
#include "daemon/core/DaemonBackupDatabaseService.h"
#include "daemon/database/DataBaseControllerRegistry.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "foundation/users/RegistryArchiveCleanup.h"
#include "foundation/users/UserDS.h"
#include "daemon/core/DaemonCoreServices.h"
#include "daemon/core/HeartbeatService.h"
#include "daemon/core/services/EnumerationService.h"
#include "daemon/core/PowerIdleNetworkWatchers.h"
#include "daemon/core/UninstallWatcher.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/schedule_logs/DaemonOperationLogs.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/program/ProgramEntry.h"
#include "foundation/runtime/Clock.h"
#include "foundation/utils/MVUtility.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"
#include "platform/events/RealFolderMoveWatch.h"
#include "platform/events/RealIdleTime.h"
#include "platform/events/RealNetworkEvents.h"
#include "platform/events/RealSessionMonitor.h"
#include "platform/events/RealSleepEvents.h"
#include "platform/machine/RealMachineIdentity.h"
#include "platform/mounts/RealMountTable.h"
#include "platform/processes/RealProcessTable.h"

namespace {

// The backup databases ask the user registry about accounts.
class RegistryAccountInfo final : public tarsel::DatabaseAccountInfo {
 public:
  int typeOfUser(const std::string& user) override { return tarsel::UserDS::userDsObject().typeOfUser(user); }
  std::string currentMPCNameForUser(const std::string& user) override {
    return tarsel::UserDS::userDsObject().currentMPCNameForUser(user);
  }
  bool isEnumerationRunning(const std::string& user, const std::string& profile,
                            const std::string& backupType) override {
    return tarsel::UserDS::userDsObject().isEnumerationInProgressForUser(user, profile, backupType);
  }
};

// The one backup database of each account and profile.
tarsel::DataBaseControllerRegistry& backupDatabases(const tarsel::Accounts& accounts) {
  static RegistryAccountInfo info;
  static tarsel::DataBaseControllerRegistry databases(tarsel::DataBaseControllerServices(info, accounts));
  return databases;
}

// A registry object the layers of this program do not make yet: traced, none made.
template <typename... A>
auto notMadeHere(const char* what) {
  return [what](const A&...) -> std::shared_ptr<tarsel::RegistryObject> {
    tarsel::MVBackupProgressLogger::progressLogger().logDaemonTrace(
        std::string(what) + " requested: not part of this daemon yet", true);
    return nullptr;
  };
}

// What the user registry makes on a miss: the backup databases and the drives'
// restore databases; the rest is traced.
void setRegistryFactories(const tarsel::Accounts& accounts) {
  tarsel::RegistryFactories f;
  f.dataBaseController = [&accounts](const std::string& user, const std::string& profile,
                                     bool) -> std::shared_ptr<tarsel::RegistryObject> {
    auto controller = backupDatabases(accounts).dbControllerForUser(user, profile);
    if (!controller) return nullptr;
    return std::make_shared<tarsel::RegisteredDataBaseController>(std::move(controller));
  };
  f.serverAccountDatabaseController = notMadeHere<std::string, std::string>("serverAccountDatabaseController");
  f.serverRepoDatabaseController = notMadeHere<std::string, std::string>("serverRepoDatabaseController");
  f.serverDatabaseUpdater = notMadeHere<std::string, std::string>("serverAccountDatabaseUpdater");
  f.localDatabaseQueueWrapper = tarsel::makeLocalDatabaseQueueWrapperFactory();
  f.dbManager = notMadeHere<bool, bool>("dbManager");
  f.thumbnailManager = notMadeHere<tarsel::ClientUser>("thumbnailManager");
  f.archiveCleanupController = [](const std::string&, const std::string&)
      -> std::shared_ptr<tarsel::RegistryArchiveCleanup> {
    tarsel::MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "archiveCleanupController requested: not part of this daemon yet", true);
    return nullptr;
  };
  tarsel::UserDS::userDsObject().setFactories(std::move(f));
}

// The backup-database service of the message table (messages 28 and 42).
std::shared_ptr<tarsel::BackupDatabaseService> makeBackupDatabaseService(const tarsel::Accounts& accounts) {
  tarsel::DataBaseControllerRegistry& databases = backupDatabases(accounts);
  tarsel::DaemonBackupDatabaseService::Seams seams;
  seams.dbControllerForUser = [&databases](const std::string& user, const std::string& profile) {
    return databases.dbControllerForUser(user, profile);
  };
  seams.typeOfUser = [](const std::string& user) { return tarsel::UserDS::userDsObject().typeOfUser(user); };
  seams.storagePort = [](const std::string& profile) {
    return tarsel::UserDS::userDsObject().getVexloSrvPort(profile);
  };
  seams.accounts = std::shared_ptr<const tarsel::Accounts>(&accounts, [](const tarsel::Accounts*) {});
  return std::make_shared<tarsel::DaemonBackupDatabaseService>(std::move(seams));
}

// The running operations hear of unmounted volumes through the operations layer.
class OperationsUnmountObserver final : public tarsel::VolumeUnmountObserver {
 public:
  explicit OperationsUnmountObserver(std::shared_ptr<tarsel::TarselCoreOperations> operations)
      : operations_(std::move(operations)) {}
  void volumeUnmountNotificationForVolumeName(const std::string& volumePath) override {
    operations_->volumeUnmountNotificationForVolumeName(volumePath);
  }

 private:
  std::shared_ptr<tarsel::TarselCoreOperations> operations_;
};

}  // namespace

int main(int argc, char** argv) {
  tarsel::RealAccounts accounts;
  tarsel::RealConsoleUser consoleUser(accounts);
  tarsel::LastConsoleUserName lastConsoleUser = []() -> std::optional<std::string> {
    return tarsel::MVUtility::lastConsoleUserName();
  };
  tarsel::setDaemonApplicationStart([&accounts, &consoleUser](int, char**) {
    // The layers above the daemon core register their services here as they
    // are built; until then the start-up reports each one it has to skip.
    tarsel::DaemonServices services;
    setRegistryFactories(accounts);
    services.backupDatabase = makeBackupDatabaseService(accounts);
    // The program's one accounts and console-user seams, shared without
    // ownership: they live as long as main.
    const auto sharedAccounts = std::shared_ptr<const tarsel::Accounts>(&accounts, [](const tarsel::Accounts*) {});
    const auto console = std::shared_ptr<const tarsel::ConsoleUser>(&consoleUser, [](const tarsel::ConsoleUser*) {});
    tarsel::TarselCoreOperations::Seams operations;
    operations.accounts = sharedAccounts;
    operations.consoleUser = console;
    operations.mounts = std::make_shared<tarsel::RealMountTable>();
    operations.processes = std::make_shared<tarsel::RealProcessTable>();
    // Each operation's logs; the session log, remote and notification reports
    // join them as their layers are built.
    tarsel::DaemonOperationLogsSeams logs;
    logs.accounts = sharedAccounts;
    logs.consoleUser = console;
    logs.machine = std::make_shared<tarsel::RealMachineIdentity>();
    operations.makeLogsController = tarsel::daemonOperationLogsFactory(std::move(logs));
    // Continuous protection applies what it gathered during an online backup,
    // unless the profile's checksum pass is running.
    operations.coordinatorHooks.applyContinuousChanges = [](const std::string& user, const std::string& profile) {
      auto enumeration = tarsel::UserDS::userDsObject().getEnumerationControllerForProfile(profile, user, "Online");
      if (!enumeration || enumeration->checksumCreationStatus() == 1) return;
      if (auto control = std::dynamic_pointer_cast<tarsel::DedupEnumerationControl>(enumeration))
        control->performCDPOperationOnBackupOrEnumerationCompletion();
    };
    // The scheduler's hooks and the repository database rebuild stay unset
    // (traced at each use) until those layers are part of the daemon.
    auto coreOperations = std::make_shared<tarsel::TarselCoreOperations>(std::move(operations));
    services.coreOperations = coreOperations;
    // The daemon core's own services; kept here for the life of the program.
    static tarsel::DaemonCoreServiceSet core = tarsel::addDaemonCoreServices(services, sharedAccounts);
    // The size calculation leaves out what the account's exclusion rules exclude.
    core.sizeCalculation->setExclusionRules(
        [sharedAccounts, mounts = std::make_shared<tarsel::RealMountTable>()](const std::string& account,
                                                                              const std::string& macUser) {
          return tarsel::TarselOperationFileExcludeController::pathTest({sharedAccounts, mounts}, account, macUser);
        });
    // Calls of the watchers into the layers above; filled as those are built.
    tarsel::WatcherHooks hooks;
    hooks.checkForUpdate = [] { core.updateChecker->checkForUpdate(); };
    hooks.backupSetDidChange = [] { core.sizeCalculation->backupSetDidChange(); };
    hooks.localBackupSetDidChange = [] { core.sizeCalculation->localBackupSetDidChange(); };
    hooks.getAllOperationController = [coreOperations] {
      return std::vector<std::shared_ptr<tarsel::VolumeUnmountObserver>>{
          std::make_shared<OperationsUnmountObserver>(coreOperations)};
    };
    hooks.manageSystemSleepForCoreOperations = [coreOperations](bool willSleep) {
      coreOperations->manageSystemSleepForCoreOperationsForNotification(
          willSleep ? tarsel::TarselCoreOperationsCoordinator::PowerEvent::WillSleep
                    : tarsel::TarselCoreOperationsCoordinator::PowerEvent::DidWake);
    };
    hooks.updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation = [coreOperations] {
      coreOperations->updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation();
    };

    tarsel::ConsoleUserWatcherSeams sessionSeams;
    sessionSeams.consoleUser = console;
    sessionSeams.accounts = sharedAccounts;
    sessionSeams.processes = std::make_shared<tarsel::RealProcessTable>();
    sessionSeams.sessions = std::make_shared<tarsel::RealSessionMonitor>();
    services.sessionWatch = std::make_shared<tarsel::ConsoleUserWatcher>(std::move(sessionSeams));

    services.housekeeping = std::make_shared<tarsel::HeartbeatService>(std::make_shared<tarsel::RealMountTable>(), hooks);

    tarsel::PowerWatchSeams powerSeams;
    powerSeams.sleep = std::make_shared<tarsel::RealSleepEvents>();
    powerSeams.idle = std::make_shared<tarsel::RealIdleTime>();
    powerSeams.network = std::make_shared<tarsel::RealNetworkEvents>();
    services.powerWatch = std::make_shared<tarsel::PowerIdleNetworkWatchers>(std::move(powerSeams), hooks);

    tarsel::UninstallWatchSeams uninstallSeams;
    uninstallSeams.accounts = sharedAccounts;
    uninstallSeams.consoleUser = console;
    uninstallSeams.moves = std::make_shared<tarsel::RealFolderMoveWatch>();
    services.uninstallWatch = std::make_shared<tarsel::UninstallWatcher>(std::move(uninstallSeams));
    return tarsel::runDaemonApplication(std::move(services));
  });
  tarsel::DaemonEntrySeams seams{consoleUser, lastConsoleUser, tarsel::Clock::system()};
  return tarsel::daemonMain(argc, argv, seams);
}
