// The daemon's own runner of the scheduled job: the clean-up after a job
// reports its errors and removes its list folder through it.
#include "daemon/core/DaemonCoreServices.h"
#include "daemon/core/LayerDefaults.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/database/search/SearchDatabasesService.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "daemon/managers/db_fetch/DBFetchRegistryOptions.h"
#include "daemon/remote/RegistryRemoteDashboard.h"
#include "daemon/two_engine/direct_runner/restore/DirectRunnerFolderSearch.h"
#include "daemon/wiring/DatabaseWiring.h"
#include "daemon/wiring/EnumerationWiring.h"
#include "daemon/wiring/ScheduleLogsWiring.h"
#include "daemon/wiring/TwoEngineWiring.h"
#include "foundation/http/ControllerWebRequests.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/User.h"

namespace tarsel {

namespace {

// The account as an operation's copy of it: the signed-in account's
// connection data when it is that account, else its name alone.
ClientUser signedInAccountAsClient(const std::string& account) {
  const User& u = User::sharedUser();
  ClientUser client;
  client.setUserName(account);
  if (u.UserName() != account) return client;
  client.setPassword(u.Password());
  client.setPort(u.Port());
  client.setVexloServerIP(u.VexloServerIP());
  client.setWebServerIP(u.WebServerIP());
  client.setPrivateKey(u.PrivateKey());
  client.setISDefaultKey(u.isDefaultKey());
  client.setVexloUser(u.isVexloUser());
  client.setMPCName(u.mMPCName());
  client.setEncodedPwd(u.EncodedPwd());
  client.setEncodedPvtKey(u.EncodedPrivKey());
  client.setServerIP(u.serverIP());
  return client;
}

// The server search of a restore's folders, the runner its delegate; the
// account's key file is made for each search and removed once the runner
// lets the search go.
void wireFolderSearch(const DaemonRoot& root, DirectRunner::Services& runner) {
  DaemonPlatform& p = root.platform;
  const ControllerSlot& controllerSlot = root.controllerSlot;
  DirectRunnerFolderSearchServices folderSearch;
  folderSearch.clock = &p.clock;
  folderSearch.spawner = &p.spawner;
  folderSearch.engineSettings = runner.engineSettings;
  folderSearch.databases = registrySearchDatabases(root.registry, p.clock, storageTablesOf(p));
  folderSearch.job = runner.job;
  folderSearch.accounts = p.accounts;
  folderSearch.accountUser = [](const std::string& account) { return signedInAccountAsClient(account); };
  folderSearch.privateKeyFile = [controllerSlot](const std::string& account) {
    TarselDaemonController* controller = controllerSlot->controller();
    return controller ? controller->pvtKeySessionFileForUser(account) : std::string();
  };
  folderSearch.removePrivateKeyFile = [controllerSlot](const std::string& path) {
    if (TarselDaemonController* controller = controllerSlot->controller())
      (void)controller->deletePvtKeySessionFile(path);
  };
  runner.startFolderSearch = makeDirectRunnerFolderSearch(std::move(folderSearch));
}

// Its progress: the local file database's record writer and path collector,
// the account's thumbnails and the profiles' remote-management clients (the
// cut-off settings through accounts); the monitors' in-progress log entry of
// a job, through the controller once it binds itself.
void wireRunnerProgress(const DaemonRoot& root, const DatabaseLayer& databases, DirectRunner::Services& runner) {
  const auto& service = databases.localDatabases.service;
  runner.localRecords = std::shared_ptr<LocalBackupRecords>(service, &service->records());
  runner.backedUpPaths = std::shared_ptr<BackedUpPathCollector>(service, &service->collector());
  runner.thumbnails = [&registry = root.registry](const std::string& account) {
    return std::dynamic_pointer_cast<TarselThumbnailManaging>(
        registry.thumbnailCtrlForUser(signedInAccountAsClient(account)));
  };
  runner.dashboard = std::make_shared<remote::RegistryRemoteDashboard>(root.registry);
  runner.postLogMsgToMonitor = [controllerSlot = root.controllerSlot](
                                   const std::string& opType, const std::string& action, const std::string& status,
                                   const std::optional<std::string>& start, const std::string& end) {
    if (auto* controller = controllerSlot->controller()) controller->postLogMsgToMonitor(opType, action, status, start, end);
  };
  runner.localDatabaseState = service->state();
}

}  // namespace

std::shared_ptr<DirectRunner> wireDirectRunner(const DaemonRoot& root, const SessionLogs& logs,
                                               const DatabaseLayer& databases, const EnumerationLayer& enumeration,
                                               const ScheduleLogsLayer& schedule) {
  DaemonPlatform& p = root.platform;
  const ControllerSlot& controllerSlot = root.controllerSlot;
  DirectRunner::Services runner;
  runner.clock = &p.clock;
  runner.spawner = &p.spawner;
  runner.job = controllerJobContext(controllerSlot);
  runner.onlineLog = logs.online;
  runner.backupDatabases = backupDatabaseLookup(databases);
  // Its database-fed backups: the profile's registered enumeration (a
  // de-duplicating account's checksum pass is waited for; an ordinary
  // account's database flow makes and runs a fresh one).
  const DBFetchManagerOptions registered = registryDBFetchOptions(enumeration.dedupEnumerations, root.registry);
  runner.enumerations = registered.enumerations;
  runner.enumerationRuns = registered.runs;
  runner.messages = layer_defaults::controllerMessages(controllerSlot);
  runner.scheduler = schedule.scheduler;
  runner.accounts = p.accounts;  // the size run's rights, the cut-off settings
  runner.notificationDetails = [controllerSlot](const std::string& account) {
    if (auto* c = controllerSlot->controller()) return c->constructDetailsforDesktopNotificationWindowForUser(account);
    return Value(Value::Dictionary{});
  };
  runner.scheduledJob = schedule.scheduler;
  // The scheduler's status is cleared after a job the runner ends itself.
  runner.followUp = controllerJobFollowUp(controllerSlot);
  root.required.need(runner.followUp != nullptr, "DirectRunner.followUp");
  wireRunnerProgress(root, databases, runner);
  // Its engine starts: the volumes, the account's key (the profile's rights through accounts).
  runner.mounts = p.mounts;
  runner.engineSettings = daemonEngineSettings();
  runner.privateKeyValueForUser = [controllerSlot](const std::string& user) -> std::optional<std::string> {
    auto* controller = controllerSlot->controller();
    if (!controller) return std::nullopt;
    std::string key = controller->privateKeyValueForUser(user);
    if (key.empty()) return std::nullopt;
    return key;
  };
  // Its backup-set walk and exclusion rules (accounts, mounts above), the
  // key file of its engines and the root listing of the account.
  runner.machine = p.machine;
  runner.privateKeySessionFile = [controllerSlot](const std::string& account) {
    TarselDaemonController* controller = controllerSlot->controller();
    return controller ? controller->pvtKeySessionFileForUser(account) : std::string();
  };
  runner.webRequests = std::make_shared<const ControllerWebRequests>(
      [proxy = layer_defaults::fileProxySettings()] { return proxy->proxySettings(); });
  wireFolderSearch(root, runner);
  return std::make_shared<DirectRunner>(std::move(runner));
}

}  // namespace tarsel
