/*
 * Adapts the daemon's services to the interfaces the download scheduler asks for, then hands calls
 * on to that scheduler. The constructor builds the two adapters over the same user registry and
 * moves them, with the engine settings, host, clock and spawner, into the scheduler. From then on
 * a call goes to the scheduler, and its questions come back through the adapters to the registry
 * and the accounts. Requests to rebuild a database travel differently: they are flags raised on
 * the registry, not arguments to the scheduler.
 */
#include "daemon/core/local_storage/DaemonServerDatabaseService.h"

#include "daemon/core/accounts/ProfileAccounts.h"
#include "daemon/database/server/ServerDatabaseRegistry.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// A profile's home from the machine's accounts, its port from the user
// registry, the user's stored key.
class AccountsEngineAccess final : public ProfileEngineAccessService {
 public:
  // Shares ownership of the accounts but holds the registry by reference, so the registry must
  // outlive each object that keeps this adapter.
  AccountsEngineAccess(std::shared_ptr<const Accounts> accounts, UserDS& registry)
      : accounts_(std::move(accounts)), registry_(registry) {}
  std::optional<std::string> homeOf(const std::string& profile) const override {
    // Without an accounts service no profile has a home, the same answer as for an unknown one.
    return accounts_ ? accounts_->homeOf(profile) : std::nullopt;
  }
  std::string port(const std::string& profile) const override {
    return registry_.getVexloSrvPort(profile);
  }
  std::string privateKey(const std::string& user) const override {
    return MVUtility::privateKeyEncodedStringForUser(user);
  }

 private:
  std::shared_ptr<const Accounts> accounts_;
  UserDS& registry_;
};

// The user registry's server databases and account records.
class UserRegistryServerDatabases final : public ServerDatabaseRegistryService {
 public:
  explicit UserRegistryServerDatabases(UserDS& registry) : registry_(registry) {}
  std::shared_ptr<TSServerDatabaseController> database(const std::string& user, const std::string& profile,
                                                       ServerDatabaseType type) override {
    return registryServerDatabase(registry_, user, profile, type);
  }
  void markForReopening(ServerDatabaseType type) override {
    // Only Account selects the account flag; any other type marks the repo database. The flags
    // carry no user, so the mark is registry-wide.
    if (type == ServerDatabaseType::Account) registry_.setShouldRecreateAccountDB(true);
    else registry_.setShouldRecreateRepoDB(true);
  }
  // The account signed in at a profile: the registry's, else the daemon's own
  // record of sign-ins (at start-up no monitor has connected yet).
  std::optional<std::string> userLoggedInProfile(const std::string& profile) override {
    // The registry's answer wins; the sign-in record is opened afresh on each miss, so a sign-in
    // recorded later is found without a restart.
    if (auto user = registry_.userLoggedInProfile(profile)) return user;
    return ProfileAccounts(ProfileAccounts::defaultPath()).accountOf(profile);
  }
  int typeOfUser(const std::string& user) override { return static_cast<int>(registry_.typeOfUser(user)); }
  void setUserType(int type, const std::string& user) override {
    // The flag is up only around this one setUserType call, so the registry sees it while storing
    // the type and later calls do not inherit it. Keep the three calls in this order.
    registry_.setShouldUpdateDedupType(true);
    registry_.setUserType(type, user);
    registry_.setShouldUpdateDedupType(false);
  }

 private:
  UserDS& registry_;
};

}  // namespace

// Both adapters and registry_ refer to the same registry object, so a flag raised here is visible
// to the scheduler's lookups. The services bundle is moved into the scheduler last, once each of
// its fields is filled.
DaemonServerDatabaseService::DaemonServerDatabaseService(Services services, UserDS& registry) : registry_(registry) {
  ServerDatabaseSchedulerServices s;
  s.download.access = std::make_shared<AccountsEngineAccess>(services.accounts, registry);
  s.download.settings = std::move(services.engineSettings);
  s.download.spawner = services.spawner;
  s.registry = std::make_shared<UserRegistryServerDatabases>(registry);
  s.host = std::move(services.host);
  s.clock = services.clock;
  scheduler_ = std::make_unique<ServerDatabaseDownloadScheduler>(std::move(s));
}

DaemonServerDatabaseService::~DaemonServerDatabaseService() = default;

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
void DaemonServerDatabaseService::initiateAccountServerOperationWithUsername(const std::string& user,
                                                                             const std::string& profile,
                                                                             bool recreate) {
  // The flag goes up before the scheduler starts, so work it starts at once already finds it. With
  // recreate false the flag is left as it is: a mark raised earlier is not cleared.
  if (recreate) registry_.setShouldRecreateAccountDB(true);
  scheduler_->initiateAccountServerOperationWithUsername(user, profile);
}
void DaemonServerDatabaseService::initiateRepoServerOperationWithUsername(const std::string& user,
                                                                          const std::string& profile, bool recreate) {
  // Same order as for the account database, with the repo flag: mark first, then start.
  if (recreate) registry_.setShouldRecreateRepoDB(true);
  scheduler_->initiateRepoServerOperationWithUsername(user, profile);
}

}  // namespace tarsel
