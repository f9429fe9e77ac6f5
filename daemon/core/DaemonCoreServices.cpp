#include "daemon/core/DaemonCoreServices.h"

#include "daemon/core/TarselDaemonController.h"
#include "daemon/core/services/EnumerationService.h"
#include "daemon/core/services/SchedulerService.h"
#include "daemon/database/DataBaseControllerRegistry.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/utils/MervoExtension.h"
#include "platform/processes/RealProcessTable.h"

namespace tarsel {

namespace {

TarselDaemonController* controller() { return TarselDaemonController::sharedObj(); }

std::string consoleUser() {
  auto* c = controller();
  return c ? c->mConsoleUserName() : std::string();
}

ProxySettings proxySettings() {
  return daemon::ProxyController::webProxySettingsFromFile(
      standardizePath(MVLocalizedString("ProxySetting")),
      [](const std::string& text) { return MervoExtension::decryptedString(text); });
}

void sendToMonitor(const Value& message, long tag, const std::optional<std::string>& profile) {
  if (auto* c = controller()) c->sendData(message, tag, profile);
}

}  // namespace

DaemonCoreServiceSet addDaemonCoreServices(DaemonServices& services, std::shared_ptr<const Accounts> accounts,
                                           std::shared_ptr<LocalBackupUsageDatabase> localDatabase) {
  DaemonCoreServiceSet set;
  auto homeOf = [accounts](const std::string& user) -> std::optional<std::string> {
    if (user.empty()) return std::nullopt;
    return accounts->homeOf(user);
  };
  auto macUser = [accounts](const std::string& user) -> std::optional<MeasuringUser> {
    if (user.empty()) return std::nullopt;
    auto entry = accounts->byName(user);
    if (!entry) return std::nullopt;
    return MeasuringUser{entry->name, entry->uid, entry->gid};
  };
  auto typeOfUser = [](const std::string& account) -> std::int32_t {
    auto* c = controller();
    return c ? c->registry().typeOfUser(account) : -1;
  };
  auto processes = std::make_shared<RealProcessTable>();

  {
    OperationCommands::Seams s;
    s.processes = processes;
    s.currentSchedulerUser = [] { auto* c = controller(); return c ? c->CurrentSchedulerUser() : std::string(); };
    s.scheduleOpType = [] { auto* c = controller(); return c ? c->ScheduleOpType() : std::string(); };
    s.scheduleProfile = [] { auto* c = controller(); return c ? c->CurrentSchedulerUser() : std::string(); };
    s.consoleUserName = consoleUser;
    s.tarselUserName = [] { auto* c = controller(); return c ? c->gTarselUserName() : std::string(); };
    s.schedulerStateFile = [] { auto* c = controller(); return c ? c->applicationFilePathSchedulerState() : std::string(); };
    s.isCDPBackupRunning = [] { auto* c = controller(); return c && c->mISCDPBackupRunning.load(); };
    s.consoleIsSchedulerUser = [] {
      auto* c = controller();
      if (!c) return false;
      auto account = c->registry().userLoggedInProfile(c->mConsoleUserName());
      return account && *account == c->CurrentSchedulerUser();
    };
    s.typeOfUser = typeOfUser;
    s.sendToMonitor = sendToMonitor;
    s.sendToClients = [](const Value& m, long tag, const std::string& account) {
      if (auto* c = controller()) c->sendData(m, tag, std::nullopt, account);
    };
    s.reasons.backupSetChanged = [](bool clear) {
      auto* c = controller();
      return c && (clear ? c->isBackupSetModified.exchange(false) : c->isBackupSetModified.load());
    };
    s.reasons.verifyNowPressed = [](bool clear) {
      auto* c = controller();
      return c && (clear ? c->isVerifyNowButtonPressed.exchange(false) : c->isVerifyNowButtonPressed.load());
    };
    s.reasons.excludeSettingsModified = [](bool clear) {
      auto* c = controller();
      return c && (clear ? c->isExcludeSettingsModified.exchange(false) : c->isExcludeSettingsModified.load());
    };
    s.reasons.diskEjected = [](bool) {
      auto* c = controller();
      return c && c->mIsDiskEjectedWhileBackupIsInprogress.load();
    };
    // The job's session log, where a cancel writes its reason.
    s.sessionFilePath = [] { return standardizePath(MVLocalizedString("ScheduledBackupLog")); };
    s.stopEnumeration = [](const std::string& profile, const std::string& account) {
      auto* c = controller();
      if (!c) return;
      auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(
          c->registry().getEnumerationControllerForProfile(profile, account, "Online"));
      if (control) control->stopEnumeration();
    };
    // The checksum table of the account's backup database for the profile.
    auto resetChecksumTable = [](const std::string& account, const std::string& profile) {
      auto* c = controller();
      if (!c || account.empty() || profile.empty()) return;
      auto db = RegisteredDataBaseController::fromRegistry(c->registry().dbControllerForUser(account, profile));
      if (!db) {
        MVBackupProgressLogger::progressLogger().logDaemonTrace("Checksum table not reset: no backup database for " +
                                                                     account, true);
        return;
      }
      (void)db->deleteAllHashValuesFromMvChecksumTable();
    };
    s.resetChecksumTable = resetChecksumTable;
    s.updateDatabaseAfterJob = [resetChecksumTable, typeOfUser] {
      auto* c = controller();
      if (!c) return;
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          "updateStatusCleanInDBInBackground: file-database update skipped: not part of this daemon yet", true);
      const std::string account = c->gTarselUserName();
      if (typeOfUser(account) == 1) resetChecksumTable(account, c->CurrentSchedulerUser());
    };
    s.stopProgressChannel = [](const Value& details) {
      auto* c = controller();
      if (c && c->services().scheduler)
        c->services().scheduler->stopProgressChannel("Backup", "2", details.stringFor("Profile"),
                                                     details.stringFor("UserName"));
      else
        MVBackupProgressLogger::progressLogger().logDaemonTrace(
            "stopProgressChannel skipped: no scheduler in this daemon", true);
    };
    s.endOfRunReport = [](const std::string& status) {
      auto* c = controller();
      if (!c || !c->services().scheduler) return;
      SchedulerService& steps = *c->services().scheduler;
      steps.sendNotificationReports(status);
      steps.logFileTransferCounts();
      steps.logoutStr();
      steps.checkForSystemShutdown();
    };
    s.clearSchedulerBackupStatus = [] {
      auto* c = controller();
      if (c && c->services().housekeeping) c->services().housekeeping->clearSchedulerBackupStatus();
    };
    s.notifyLocalDatabaseUpdate = [](const std::string& account, const std::string& profile) {
      if (auto* c = controller()) c->notifyDaemonWithOpCode("bckp", std::nullopt, account, profile);
    };
    set.operationCommands = std::make_shared<OperationCommands>(std::move(s));
    services.jobCommands = set.operationCommands;
  }
  {
    ControllerServiceRequests::Seams s;
    s.consoleUserName = consoleUser;
    s.homeOf = homeOf;
    s.idsOf = [accounts](const std::string& user) -> std::optional<std::pair<uid_t, gid_t>> {
      auto entry = accounts->byName(user);
      if (!entry) return std::nullopt;
      return std::make_pair(entry->uid, entry->gid);
    };
    s.profilesOfAccount = [](const std::string& account) {
      std::vector<std::string> profiles;
      if (auto* c = controller())
        if (auto set = c->registry().profilesForUser(account)) profiles.assign(set->begin(), set->end());
      return profiles;
    };
    s.sendToMonitor = sendToMonitor;
    s.sendToClient = [](const Value& m, long tag, const std::optional<std::string>& profile, const std::string& account) {
      if (auto* c = controller()) c->sendTCPToClientSpecifiedProfileWithData(m, tag, profile, account);
    };
    s.setShouldSkipCacheDBCheck = [](bool skip) {
      if (auto* c = controller()) c->registry().setShouldSkipCacheDBCheck(skip);
    };
    set.serviceRequests = std::make_shared<ControllerServiceRequests>(std::move(s));
    services.serviceRequests = set.serviceRequests;
  }
  {
    BackupSetSizeCalculator::Seams s;
    s.consoleUserName = consoleUser;
    s.macUser = macUser;
    s.homeOf = homeOf;
    s.typeOfUser = typeOfUser;
    s.daemonAccount = [] { auto* c = controller(); return c ? c->gTarselUserName() : std::string(); };
    set.sizeCalculation = std::make_shared<BackupSetSizeCalculator>(std::move(s));
    services.sizeCalculation = set.sizeCalculation;
  }
  {
    LocalBackupUsage::Seams s;
    s.database = std::move(localDatabase);
    s.consoleUserName = consoleUser;
    s.homeOf = homeOf;
    s.ownerOf = [accounts](const std::string& user) -> std::optional<FileOwner> {
      auto entry = accounts->byName(user);
      if (!entry) return std::nullopt;
      return FileOwner{entry->uid, entry->gid};
    };
    s.typeOfUser = typeOfUser;
    s.isDedupServer = [](const std::string& account) {
      auto* c = controller();
      return c && c->registry().isDedupServerForUserName(account);
    };
    s.markerFolder = [] { auto* c = controller(); return c ? c->pathForApplicationFile(59) : std::string(); };
    s.multiplePCStatePath = [] { auto* c = controller(); return c ? c->applicationFilePathMultiplePCState() : std::string(); };
    s.proxySettings = proxySettings;
    s.unscramble = [](const std::string& text) { return MervoExtension::decryptedString(text); };
    set.localBackupUsage = std::make_shared<LocalBackupUsage>(std::move(s));
    services.localBackupUsage = set.localBackupUsage;
  }
  {
    UpdateChecker::Seams s;
    s.rootFolder = [] { auto* c = controller(); return c ? c->applicationFilePathRoot() : std::string(); };
    s.installFolder = [] { return systemRootPrefix() + "/opt/tarsel/resources"; };
    s.processes = processes;
    s.homeDirProfile = [] {
      auto* c = controller();
      return c ? c->homeDirProfile() : std::map<std::string, std::string>{};
    };
    s.backupRestoreRunning = [](const std::string& account, const std::string& profile) {
      auto* c = controller();
      if (!c || account.empty()) return false;
      const Value jobs = c->currentJobs().read();
      const Value* mine = jobs.get(account);
      if (!mine || !mine->isDictionary()) return false;
      for (const auto& [type, who] : mine->dictionary())
        if (who.isString() && who.string() == profile) return true;
      return false;
    };
    s.consoleUserName = consoleUser;
    s.sendToMonitor = sendToMonitor;
    s.proxySettings = proxySettings;
    s.proxyCheck = [](const ProxySettings& proxy) { return DomainResponseHandler::isValidResponse(proxy); };
    set.updateChecker = std::make_shared<UpdateChecker>(std::move(s));
  }
  return set;
}

}  // namespace tarsel
