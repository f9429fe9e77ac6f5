/*
 * Builds the download scheduler's seams from lambdas over the process-wide registry, the account
 * lookup and the published controller, then passes each service call on unchanged to the scheduler
 * made from them. The lambdas look up the controller and its enumeration service anew at every
 * call, so this object can be made before the controller is published. Work that needs a missing
 * controller gets an empty or negative answer, or is skipped with a trace.
 */
#include "daemon/core/DaemonServerDatabaseService.h"

#include "daemon/core/ProfileAccounts.h"
#include "daemon/core/TarselDaemonController.h"
#include "daemon/database/server/ServerDatabaseRegistry.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace {

void skipped(const std::string& what) {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(
      "Server databases: " + what + " skipped: the daemon has no enumeration service", true);
}

// Null both when no controller is published and when it has no enumeration service, so callers
// need a single test. The returned shared pointer keeps the service alive while the caller uses
// it.
std::shared_ptr<EnumerationService> enumeration() {
  TarselDaemonController* controller = TarselDaemonController::sharedObj();
  return controller ? controller->services().enumeration : nullptr;
}

}  // namespace

DaemonServerDatabaseService::DaemonServerDatabaseService(Seams seams) {
  ServerDatabaseSchedulerSeams s;
  auto accounts = seams.accounts;
  // Captures its own copy of the shared pointer, as the scheduler calls this long after the
  // constructor has returned. Without an account lookup, a home reads as unknown.
  s.download.homeOf = [accounts](const std::string& profile) -> std::optional<std::string> {
    return accounts ? accounts->homeOf(profile) : std::nullopt;
  };
  s.download.failureType = seams.failureType;
  // A new ProxyController is set up for every call, so no proxy state is carried from one download
  // to the next.
  s.download.proxyArgument = [] {
    daemon::ProxyController proxy([](const std::string& text) { return MervoExtension::decryptedString(text); });
    proxy.initWithProxyDetailsFilePath(MVLocalizedString("ProxySetting"));
    return proxy.proxyArgument();
  };
  s.download.port = [](const std::string& profile) { return UserDS::userDsObject().getVexloSrvPort(profile); };
  s.database = [](const std::string& user, const std::string& profile, ServerDatabaseType type) {
    return registryServerDatabase(user, profile, type);
  };
  // Every type other than Account raises the repository flag.
  s.markForReopening = [](ServerDatabaseType type) {
    if (type == ServerDatabaseType::Account) UserDS::userDsObject().setShouldRecreateAccountDB(true);
    else UserDS::userDsObject().setShouldRecreateRepoDB(true);
  };
  // Empty while no controller is published. A profile listed under two homes comes out twice, as
  // nothing here removes duplicates.
  s.profiles = [accounts] {
    std::vector<std::string> out;
    if (TarselDaemonController* controller = TarselDaemonController::sharedObj()) {
      for (const auto& [home, profile] : controller->homeDirProfile()) out.push_back(profile);
    }
    return out;
  };
  // The account signed in at a profile: the registry's, else the daemon's own
  // record of sign-ins (at start-up no monitor has connected yet).
  s.userLoggedInProfile = [](const std::string& profile) {
    if (auto user = UserDS::userDsObject().userLoggedInProfile(profile)) return user;
    return ProfileAccounts(ProfileAccounts::defaultPath()).accountOf(profile);
  };
  s.typeOfUser = [](const std::string& user) { return static_cast<int>(UserDS::userDsObject().typeOfUser(user)); };
  // The flag is shared registry state and must be up while setUserType runs. Lowering it comes
  // last, or later type changes would run with it raised too.
  s.setUserType = [](int type, const std::string& user) {
    UserDS& ds = UserDS::userDsObject();
    ds.setShouldUpdateDedupType(true);
    ds.setUserType(type, user);
    ds.setShouldUpdateDedupType(false);
  };
  // With no enumeration service this answers false, the same as when no backup runs, and writes no
  // trace.
  s.isAnyBackupRunning = [](const std::string& user, const std::string& profile) {
    auto e = enumeration();
    return e && e->isAnyBackupRinning(user, profile);
  };
  s.enumerationNow = [](const std::string& user, const std::string& profile) {
    if (auto e = enumeration()) e->enumerationNowFromSetting(user, profile);
    else skipped("enumerationNowFromSetting");
  };
  s.dedupStateChanged = seams.dedupStateChanged;
  s.clock = seams.clock;
  // The seams are moved away here, so each one has to be filled in above this line.
  scheduler_ = std::make_unique<ServerDatabaseDownloadScheduler>(std::move(s));
}

DaemonServerDatabaseService::~DaemonServerDatabaseService() = default;

// The forwarding methods use scheduler_ without a null test: the constructor sets it and nothing
// replaces it afterwards.
void DaemonServerDatabaseService::startAsyncServerDBDownload() { scheduler_->startAsyncServerDBDownload(); }
void DaemonServerDatabaseService::startAccountDBDownloadTimer() { scheduler_->startAccountDBDownloadTimer(); }
void DaemonServerDatabaseService::deduplicationCheckMethodWithDetails(const Value& details) {
  scheduler_->deduplicationCheckMethodWithDetails(details);
}
void DaemonServerDatabaseService::accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(const std::string& user,
                                                                                          const std::string& profile) {
  scheduler_->accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(user, profile);
}
void DaemonServerDatabaseService::cancelAllServerDBDownloadOperationForUserName(const std::string& user) {
  scheduler_->cancelAllServerDBDownloadOperationForUserName(user);
}
void DaemonServerDatabaseService::recreateRepoDBPostBackupCompletionWithProfile(const std::string& profile) {
  scheduler_->recreateRepoDBPostBackupCompletionWithProfile(profile);
}

}  // namespace tarsel
