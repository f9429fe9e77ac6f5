#include "daemon/wiring/ScheduleLogsWiring.h"

#include "daemon/core/accounts/AccountUserRights.h"
#include "daemon/core/DaemonApplication.h"
#include "daemon/core/LayerDefaults.h"
#include "daemon/core/accounts/ProfileAccounts.h"
#include "daemon/enumeration/services/RunningOperationService.h"
#include "daemon/local_database/LocalDatabaseLayer.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "daemon/operations/Backup.h"
#include "daemon/operations/LocalBackupDatabaseService.h"
#include "daemon/remote/RegistryRemoteDashboard.h"
#include "daemon/schedule_logs/logs/DaemonOperationLogs.h"
#include "daemon/schedule_logs/reports/DaemonOperationReports.h"
#include "daemon/schedule_logs/reports/EngineAuxiliaryUpload.h"
#include "daemon/schedule_logs/logs/PendingDayRecords.h"
#include "daemon/schedule_logs/RealLogsServices.h"
#include "daemon/schedule_logs/reports/ReportForm.h"
#include "daemon/wiring/DatabaseWiring.h"

namespace tarsel {

namespace {

// The machine details read a server folder's size from the account's local
// file database.
class LocalDatabaseFolderSizes final : public LocalFolderSizeService {
 public:
  explicit LocalDatabaseFolderSizes(const LocalDatabaseLayer& layer) : layer_(layer) {}
  double folderSizeKB(const std::string& serverRoot, const std::string& user) const override {
    auto& forms = layer_.service->pathForms();
    std::int64_t count = 0;
    return forms.getRemoteFolderSizeFromLDB(forms.ldbWindowsPathWithString(serverRoot, false), &count, user);
  }

 private:
  const LocalDatabaseLayer& layer_;
};

}  // namespace

SessionLogs wireSessionLogs(const DaemonRoot& root) {
  DaemonPlatform& p = root.platform;
  // The session logs go up through the engine's auxiliary upload.
  SessionLogs logs;
  logs.services.clock = &p.clock;
  Backup::Services uploads;
  uploads.clock = &p.clock;
  uploads.spawner = &p.spawner;
  // The local-drive uploads file what they wrote in the account's local
  // backup database, the user registry's.
  uploads.localDatabases = registryLocalBackupDatabases(root.registry);
  uploads.engineSettings = daemonEngineSettings();
  logs.services.upload = engineAuxiliaryUpload(std::move(uploads));
  logs.services.accountDetails = registryAccountDetails(root.registry);
  // The uploads write into the account's server folder as its user.
  logs.services.rights = std::make_shared<ProfileAccountUserRights>(p.accounts, ProfileAccounts::defaultPath());
  logs.online = OnlineLogController::make(logs.services);
  return logs;
}

ScheduleLogsLayer wireScheduleAndLogs(const DaemonRoot& root, const SessionLogs& sessionLogs,
                                      const DatabaseLayer& databases,
                                      std::shared_ptr<const RunningOperationService> running) {
  DaemonPlatform& p = root.platform;
  ScheduleLogsLayer layer;
  // Each operation's logs and their reports (session log and its upload,
  // dashboard, administrator console, scheduled-job notification).
  DaemonOperationLogsServices logs;
  logs.accounts = p.accounts;
  logs.consoleUser = p.consoleUser;
  logs.machine = p.machine;
  logs.dayRecords = std::make_shared<PendingDayRecords>(p.clock);
  // The machine details go up through the program's session-log controller.
  const auto accountDetails = registryAccountDetails(root.registry);
  const auto computer = machineComputerFacts(logs.machine, p.consoleUser, p.accounts);
  DaemonOperationReports::Services reports;
  reports.sessionLog = sessionLogs.services;
  reports.accountDetails = accountDetails;
  reports.center = root.center;
  reports.scheduleLogs.clock = &p.clock;
  reports.scheduleLogs.accounts = p.accounts;
  reports.scheduleLogs.consoleUser = p.consoleUser;
  reports.scheduleLogs.computer = computer;
  reports.scheduleLogs.monitors = layer_defaults::controllerMessages(root.controllerSlot);
  reports.scheduleLogs.resourceFolder = daemonResourceFolder();
  reports.scheduleLogs.forms = std::make_shared<PostedReportForm>();
  root.required.need(reports.scheduleLogs.forms != nullptr, "TarselScheduleLogsController.forms");
  // The remote dashboard: the profiles' clients, and the pipeline's
  // running operations for the skip rule.
  reports.dashboard = std::make_shared<remote::RegistryRemoteDashboard>(root.registry);
  reports.runningOperation = [running](const std::string& user, std::int64_t type, const std::string& profile) {
    return running->currentOperation(user, type, profile).has_value();
  };
  logs.reports = std::make_shared<DaemonOperationReports>(std::move(reports));

  MachineDetailsReport::Services details;
  details.accounts = p.accounts;
  details.computer = computer;
  details.folderSizes = std::make_shared<LocalDatabaseFolderSizes>(databases.localDatabases);
  details.accountDetails = accountDetails;
  details.daemonState = controllerDaemonState(root.controllerSlot);
  details.sessionLogs = sessionLogs.online.get();
  root.required.need(details.sessionLogs != nullptr, "MachineDetailsReport.sessionLogs");
  layer.machineDetails = std::make_unique<MachineDetailsReport>(std::move(details));

  // The scheduler: its logs are made like the operations' ones; it reaches
  // the pipeline through the daemon controller once that is known.
  DaemonScheduler::Services scheduler;
  scheduler.accounts = p.accounts;
  scheduler.consoleUser = p.consoleUser;
  scheduler.mounts = p.mounts;
  scheduler.powerSources = p.powerSources;
  scheduler.power = p.power;
  scheduler.logs = logs;
  scheduler.sessionLogs = sessionLogs.online.get();
  root.required.need(scheduler.sessionLogs != nullptr, "DaemonScheduler.sessionLogs");
  layer.scheduler = std::make_shared<DaemonScheduler>(std::move(scheduler));
  root.required.need(layer.scheduler->logsServices().scheduledJob != nullptr, "DaemonScheduler.logs.scheduledJob");
  logs.scheduledJob = layer.scheduler;
  layer.makeLogsController = daemonOperationLogsFactory(std::move(logs));
  return layer;
}

}  // namespace tarsel
