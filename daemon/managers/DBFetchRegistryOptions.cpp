/*
 * Fills the database-fetch manager's callbacks from the user registry. An enumeration is created
 * and registered first, started by a separate callback, and later found, stopped or removed
 * through the same registry. Callbacks that need the de-duplicating type cast to it at run time
 * and do nothing, or return an empty answer, for another type. The lambdas hold plain pointers to
 * the registry, accounts, mounts and clock, which must stay alive as long as the options.
 */
#include "daemon/managers/DBFetchRegistryOptions.h"

#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/database/server/TSServerDatabaseUpdater.h"
#include "daemon/enumeration/dedup/ControllerDedupHost.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/enumeration/dedup/ScheduledBackupRule.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {
// The backup type used for lookup, registration and removal alike; if one of them differed, a
// registered enumeration would not be found again.
constexpr const char* kOnline = "Online";
}

DBFetchManagerOptions registryDBFetchOptions(const TarselCoreOperationManagerServices& services, UserDS* registry) {
  UserDS* r = registry ? registry : &UserDS::userDsObject();
  DBFetchManagerOptions o;
  o.enumeration = [r](const std::string& user, const std::string& profile) {
    return r->getEnumerationControllerForProfile(profile, user, kOnline);
  };
  o.removeEnumeration = [r](const std::string& user, const std::string& profile) {
    // Stopped before it leaves the registry, since afterwards a lookup could no longer reach it.
    // An enumeration of another type is removed without being stopped here.
    if (auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(r->getEnumerationControllerForProfile(profile, user, kOnline)))
      e->stopEnumeration();
    r->removeEnumerationControllerForProfile(profile, kOnline);
  };
  // Taken out as pointers so that the lambda below doesn't refer to `services`, which may be gone
  // when it runs.
  const Accounts* accounts = services.accounts;
  const MountTable* mounts = services.mounts;
  Clock* clock = services.clock;
  o.createEnumeration = [r, accounts, mounts, clock](const std::string& user,
                                                     const std::string& profile) -> std::shared_ptr<RegistryEnumeration> {
    DedupFileEnumeration::Seams s;
    // The empty deleter makes a shared pointer that owns nothing: releasing the enumeration leaves
    // the caller's accounts and mounts untouched.
    if (accounts) s.accounts = std::shared_ptr<const Accounts>(accounts, [](const Accounts*) {});
    if (mounts) s.mounts = std::shared_ptr<const MountTable>(mounts, [](const MountTable*) {});
    s.clock = clock;
    s.registry = r;
    // Without a clock of the services, the schedule lookup falls back to the system clock.
    s.schedules = scheduleFileLookup(clock ? *clock : Clock::system());
    auto e = std::make_shared<DedupFileEnumeration>(std::move(s));
    e->setUserName(user);
    e->setProfileName(profile);
    e->setBackupType(kOnline);
    e->setMainController(std::make_shared<ControllerDedupHost>());
    // Registered only once user, profile, type and controller are set, so a lookup from another
    // thread doesn't meet a half-filled enumeration. It is not running yet; `runEnumeration`
    // starts it.
    r->addEnumerationController(e, profile, user, kOnline);
    return e;
  };
  o.runEnumeration = [](const std::shared_ptr<RegistryEnumeration>& e) {
    if (auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e)) d->startEnumeration();
  };
  o.stopEnumeration = [](const std::shared_ptr<RegistryEnumeration>& e) {
    if (auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e)) d->stopEnumeration();
  };
  o.enumerationTotals = [](const std::shared_ptr<RegistryEnumeration>& e) -> std::optional<CreatorStatistics> {
    auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e);
    if (!d) return std::nullopt;
    // Negative totals become 0 before the unsigned cast: -1 would otherwise turn into
    // 18446744073709551615.
    return CreatorStatistics{static_cast<std::uint64_t>(std::max<std::int64_t>(d->fileCountUpdationForDedup(), 0)),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(d->mTotalBytes(), 0))};
  };
  o.startBackupChecksumPass = [](const std::shared_ptr<RegistryEnumeration>& e) {
    if (auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e)) {
      // Both flags are set before the pass is started by the call after them.
      d->setIsCalForCDP(true);
      d->setShouldStartChecksumCalculationAfterCDP(true);
      d->cdpCheckSumCalculation(true);
    }
  };
  o.isBackupInitiatedChecksum = [](const std::shared_ptr<RegistryEnumeration>& e) {
    auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e);
    return d && d->isBackupInitiatedChecksum();
  };
  o.removeBackupTimer = [r](const std::string& profile) { r->RemoveTimerDataForProfile(profile); };
  o.accountDatabase = [r](const std::string& user) -> std::shared_ptr<TSServerDatabaseController> {
    // Asks the registry for a controller only after the user's account database has been
    // downloaded; null tells the caller there is none to read yet.
    if (!MVUtility::isAccountDBDownloadedForUser(user)) return nullptr;
    return std::dynamic_pointer_cast<TSServerDatabaseController>(r->serverAccountDatabaseControllerForUser(user, ""));
  };
  o.repoDatabase = [r](const std::string& user) -> std::shared_ptr<TSServerDatabaseController> {
    if (!MVUtility::isRepoDBDownloadedForUser(user)) return nullptr;
    return std::dynamic_pointer_cast<TSServerDatabaseController>(r->serverRepoDatabaseControllerForUser(user, ""));
  };
  o.updater = [r](const std::string& user, const std::string& profile) {
    return std::dynamic_pointer_cast<TSServerDatabaseUpdater>(r->serverAccountDatabaseUpdaterForUser(user, profile));
  };
  return o;
}

}  // namespace tarsel
