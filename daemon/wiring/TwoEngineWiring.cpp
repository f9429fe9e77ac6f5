#include "daemon/wiring/TwoEngineWiring.h"

#include "daemon/core/LayerDefaults.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/database/search/SearchDatabasesService.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "daemon/managers/db_fetch/DBFetchRegistryOptions.h"
#include "daemon/database/search/CommandSearchRun.h"
#include "daemon/database/search/OlderAccountSearch.h"
#include "daemon/managers/SecureTunnel.h"
#include "daemon/managers/TarselRsyncBackupManager.h"
#include "daemon/operations/Backup.h"
#include "daemon/operations/controllers/ClientTSXattrBackupManager.h"
#include "daemon/operations/LocalBackupDatabaseService.h"
#include "daemon/operations/controllers/TimeMachineAttributes.h"
#include "daemon/remote/RegistryRemoteDashboard.h"
#include "daemon/schedule_logs/reports/BackupStatusPush.h"
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "daemon/two_engine/controllers/DaemonControllerHost.h"
#include "daemon/two_engine/direct_runner/restore/DirectRunnerFolderSearch.h"
#include "daemon/two_engine/controllers/InteractiveSessionLogs.h"
#include "daemon/two_engine/rsync_protocol/RsyncOperationManager.h"
#include "daemon/two_engine/shared_flows/TwoEngineOperationControllers.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/wiring/DatabaseWiring.h"
#include "daemon/wiring/EnumerationWiring.h"
#include "daemon/wiring/ScheduleLogsWiring.h"
#include "foundation/http/ControllerWebRequests.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/ClientUser.h"

namespace tarsel {

namespace {

// The account types the interactive two-engine backups run by: the user registry's.
class RegistryAccountTypes final : public AccountTypeService {
 public:
  explicit RegistryAccountTypes(UserDS& registry) : registry_(registry) {}
  std::int32_t typeOfUser(const std::string& user) const override { return registry_.typeOfUser(user); }

 private:
  UserDS& registry_;
};

// The Time Machine attribute lists of an interactive backup's set, made as the
// core pipeline makes them: one uploader per backup (it waits for its uploads
// when it goes), the lists read and uploaded with the profile user's rights.
void backupTimeMachineAttributes(const TimeMachineAttributeRequest& request, DaemonPlatform& p, UserDS& registry,
                                 std::shared_ptr<const AccountTypeService> accountTypes) {
  if (!request.user || request.listRoot.empty()) return;
  Backup::Services uploads;
  uploads.clock = &p.clock;
  uploads.spawner = &p.spawner;
  uploads.localDatabases = registryLocalBackupDatabases(registry);
  ClientTSXattrBackupManager manager(
      {ClientTSXattrBackupManager::engineUpload(std::move(uploads)), std::move(accountTypes)});
  const ClientUser& u = *request.user;
  TarselXattrBackupManaging::Connection c;
  c.userName = u.UserName();
  c.password = u.EncodedPwd();
  c.serverIP = u.VexloServerIP();
  c.newServerIP = u.serverIP();
  c.port = u.Port();
  c.isDefaultKey = u.isDefaultKey();
  c.privateKeyPath = u.EncodedPrivKey();
  if (const auto profileUser = p.accounts->byName(request.profile); profileUser && profileUser->uid != 0)
    c.reader = profileUser;
  const bool dedup = request.accountType == 1 || request.accountType == 2;
  c.executorPath = MVLocalizedString(dedup ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo");
  if (dedup) c.deviceID = request.deviceID;
  // A local backup's lists go onto its drive, beside the files it backed up.
  c.isLocalBackup = request.localBackup;
  time_machine_attributes::Walk walk;
  walk.listRoot = request.listRoot;
  walk.backupSet = request.backupSet;
  walk.mountRoots = p.mounts->mountRoots();
  walk.manager = &manager;
  walk.connection = c;
  walk.destination = [folder = request.localBackup ? request.destinationPath : request.computerFolder,
                      byPath = dedup && !request.localBackup](const std::string& path) {
    // A de-duplicating account keeps the folder under its own path, not under the computer's folder.
    if (byPath) return "/" + path;
    return (folder.empty() || folder[0] != '/' ? "/" : "") + folder + path;
  };
  (void)time_machine_attributes::backupXattributes(walk);
}

// The rsync-module accounts' manager: a tunnel of its own for each run
// (accepting on 127.0.0.1:43720, the server verified), ended with the run;
// the free quota of the account's quota record, when there is one; a chosen
// folder of such a restore: the module's listing of it by the restore's
// engine, on the restore's route (the tunnel when its engines go through it),
// with the rights its engines have.
void wireRsyncManager(DaemonPlatform& p, InteractiveControllerServices& interactive) {
  interactive.rsync.tunnel = [&p]() {
    auto tunnel = std::make_shared<SecureTunnel>(p.spawner, p.clock);
    const auto files = SecureTunnel::filesForRestore();
    RsyncOperationManager::Tunnel t;
    t.shouldEnableSSL = [] { return TunnelPreference::shouldEnableSSL(); };
    t.launch = [tunnel, files](const std::string& server) {
      const auto status = tunnel->launch(
          files, TunnelPreference::configurationFor(server, SecureTunnel::kRestoreAcceptPort, files.pidFile));
      if (!status)
        MVBackupProgressLogger::progressLogger().logInteractiveTrace(
            "The rsync tunnel did not start: " + status.message(), false);
      return status.isOk();
    };
    t.stop = [tunnel] { tunnel->stop(); };
    t.disableSSL = [] { TunnelPreference::storeSSLEnabled(false); };
    return t;
  };
  interactive.rsync.freeQuotaMiB = RsyncOperationManager::freeQuotaOfRecord;
  interactive.rsync.folderSearch = [&p, environment = interactive.manager.engineEnvironment](
                                       const ClientUser& user,
                                       const RsyncOperationManager::FolderSearchRequest& request) {
    return RSyncSearchController::listFolder(user, CommandSearchServices{&p.clock, &p.spawner, environment},
                                             request.folder, request.executable, request.runAs,
                                             {request.host, request.port});
  };
}

// The two-engine manager of the interactive controllers.
void wireInteractiveManager(const DaemonRoot& root, const DatabaseLayer& databases,
                            const EnumerationLayer& enumeration, InteractiveControllerServices& interactive) {
  DaemonPlatform& p = root.platform;
  UserDS& registry = root.registry;
  interactive.manager.clock = &p.clock;
  interactive.manager.spawner = &p.spawner;
  interactive.manager.accountTypes = std::make_shared<RegistryAccountTypes>(registry);
  interactive.manager.accounts = p.accounts;
  interactive.manager.mounts = p.mounts;
  interactive.manager.engineSettings = daemonEngineSettings();
  // The account's backup database: a de-duplicating account's file that
  // failed to upload is offered again at the next backup.
  interactive.manager.backupDatabases = backupDatabaseLookup(databases);
  interactive.manager.channelForProfile = [&registry](const std::string& profile) {
    return std::dynamic_pointer_cast<RemoteProgressChannels>(registry.connChannelForProfile(profile));
  };
  // The restore searches: the server's folders and the drives' restore databases.
  interactive.manager.searchDatabases = registrySearchDatabases(registry, p.clock, storageTablesOf(p));
  // A de-duplicating account's interactive online backup: the profile's
  // registered enumeration (its checksum pass is waited for) and the
  // checksum flow.
  const DBFetchManagerOptions registered = registryDBFetchOptions(enumeration.dedupEnumerations, registry);
  interactive.manager.enumerations = registered.enumerations;
  interactive.manager.enumerationRuns = registered.runs;
}

// The interactive controllers the desktop application's "BackupRestore"
// asks for: the online and the local backup over the two-engine manager.
std::shared_ptr<OperationControllerFactory> makeInteractiveControllers(const DaemonRoot& root, const SessionLogs& logs,
                                                                      const DatabaseLayer& databases,
                                                                      const EnumerationLayer& enumeration) {
  DaemonPlatform& p = root.platform;
  UserDS& registry = root.registry;
  InteractiveControllerServices interactive;
  interactive.clock = &p.clock;
  interactive.accounts = p.accounts;
  interactive.machine = p.machine;
  interactive.hostFor = [](TarselDaemonController* c) -> std::shared_ptr<InteractiveControllerHost> {
    return c ? std::make_shared<DaemonControllerHost>(*c) : nullptr;
  };
  // Each controller's own start and end records (they keep its run's session file).
  interactive.makeSessionLogging = [&p, &registry, slot = root.controllerSlot,
                                    center = root.center](SessionLogMember member) {
    InteractiveSessionLogsServices logs;
    logs.clock = &p.clock;
    logs.accounts = p.accounts.get();
    logs.monitors = layer_defaults::controllerMessages(slot);
    logs.users = &registry;
    logs.notifications = center;
    logs.machine = p.machine;
    return makeInteractiveSessionLogging(member, std::move(logs));
  };
  interactive.backupTimeMachineAttributes = [&p, &registry](const TimeMachineAttributeRequest& request) {
    backupTimeMachineAttributes(request, p, registry, std::make_shared<RegistryAccountTypes>(registry));
  };
  // The backup's end told to the profile's remote management.
  interactive.stopInProgressChannel = [&registry](const SessionLogSubject& subject, int status) {
    backup_status_push::stopInProgressChannelWithStatus(
        std::dynamic_pointer_cast<RemoteProgressChannels>(registry.connChannelForProfile(subject.profile)),
        subject.userName, subject.profile, status);
  };
  interactive.sessionLog = logs.services;
  wireInteractiveManager(root, databases, enumeration, interactive);
  interactive.flows.enumeration = VexloOperationManager::diskWalkFlow();
  interactive.flows.wifiStaging = VexloOperationManager::wifiStagingFlow();
  interactive.flows.checksum = VexloOperationManager::checksumFlow();
  interactive.flows.database = VexloOperationManager::databaseFlow();
  // A cancel or a stopped backup stops the enumeration an ordinary
  // account's run registered for the profile.
  interactive.flows.stopEnumeration = VexloOperationManager::registeredEnumerationStopFlow();
  root.required.need(static_cast<bool>(interactive.flows.stopEnumeration), "VexloOperationManager.flows.stopEnumeration");
  // The local backup's Wi-Fi device tests read the account's destination files.
  interactive.operationMachine = makeOperationMachineService(p.accounts, p.consoleUser, p.mounts, p.processes);
  wireRsyncManager(p, interactive);
  return std::make_shared<TwoEngineOperationControllers>(std::move(interactive));
}

}  // namespace

TwoEngineLayer wireTwoEngine(const DaemonRoot& root, const SessionLogs& logs, const DatabaseLayer& databases,
                             const EnumerationLayer& enumeration, const ScheduleLogsLayer& schedule) {
  TwoEngineLayer layer;
  layer.operationControllers = makeInteractiveControllers(root, logs, databases, enumeration);
  root.required.need(layer.operationControllers != nullptr, "DaemonServices.operationControllers");
  layer.directRunner = wireDirectRunner(root, logs, databases, enumeration, schedule);
  root.required.need(layer.directRunner != nullptr, "DaemonServices.directRunner");
  return layer;
}

}  // namespace tarsel
