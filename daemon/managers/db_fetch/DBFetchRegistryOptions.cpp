/*
 * Connects the database-fed backup to the user registry through three small adapters, which
 * registryDBFetchOptions builds and puts into one options object. The first finds, removes and
 * makes the profile's enumeration, the second works on an enumeration it is handed, and the third
 * looks up server databases and updaters. The registry deals in general types, so the adapters
 * cast down to the concrete type and turn a failed cast into "nothing": a null pointer, no totals,
 * an empty list, NO or no action. The adapters keep no run state of their own; two of them share
 * the registry by reference.
 */
#include "daemon/managers/db_fetch/DBFetchRegistryOptions.h"

#include <set>
#include <string>
#include <vector>

#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/database/server/TSServerDatabaseUpdater.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/enumeration/dedup/DedupEnumerationFactory.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// Lookup, removal and creation all pass this one name, so they work on the same entry of a
// profile.
constexpr const char* kOnline = "Online";

// The registry's "Online" enumerations; storage-account backups get a new
// de-duplicating file enumeration.
class RegistryBackupEnumerations final : public BackupEnumerationRegistryService {
 public:
  // The registry is held by reference and must outlive this object; the factory may be null, which
  // createEnumeration checks on each call.
  RegistryBackupEnumerations(UserDS& registry, std::shared_ptr<const DedupEnumerationFactory> factory)
      : r_(registry), factory_(std::move(factory)) {}
  std::shared_ptr<RegistryEnumeration> enumeration(const std::string& user, const std::string& profile) override {
    return r_.getEnumerationControllerForProfile(profile, user, kOnline);
  }
  void removeEnumeration(const std::string& user, const std::string& profile) override {
    // The stop comes before the removal, while the registry can still find the enumeration. One of
    // another type, or none at all, gives a null cast, and only the removal is done.
    if (auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(r_.getEnumerationControllerForProfile(profile, user, kOnline)))
      e->stopEnumeration();
    r_.removeEnumerationControllerForProfile(profile, kOnline);
  }
  std::shared_ptr<RegistryEnumeration> createEnumeration(const std::string& user, const std::string& profile) override {
    // Without a factory the caller gets nullptr and an error trace, and lookups of enumerations
    // already registered still work.
    if (!factory_) {
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          "Database-fed backup: no enumeration can be made: no enumeration factory was given", true);
      return nullptr;
    }
    return factory_->make(user, profile, kOnline);
  }
  void removeBackupTimer(const std::string& profile) override { r_.RemoveTimerDataForProfile(profile); }

 private:
  UserDS& r_;
  const std::shared_ptr<const DedupEnumerationFactory> factory_;
};

// The de-duplicating file enumerations' walks, totals and checksum passes.
class DedupEnumerationRuns final : public BackupEnumerationRunService {
 public:
  void runEnumeration(const std::shared_ptr<RegistryEnumeration>& e) override {
    // An enumeration of another type, or a null one, is passed over silently, so a return does not
    // prove that a walk took place.
    if (auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e)) d->startEnumeration();
  }
  void stopEnumeration(const std::shared_ptr<RegistryEnumeration>& e) override {
    if (auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e)) d->stopEnumeration();
  }
  std::optional<CreatorStatistics> enumerationTotals(const std::shared_ptr<RegistryEnumeration>& e) override {
    auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e);
    if (!d) return std::nullopt;
    // Both counts are signed and are held at 0 or above before the cast: -1 cast directly would
    // become 18446744073709551615 files. An enumeration of another type answers no totals instead
    // of zeros, so the caller can tell the two apart.
    return CreatorStatistics{static_cast<std::uint64_t>(std::max<std::int64_t>(d->fileCountUpdationForDedup(), 0)),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(d->mTotalBytes(), 0))};
  }
  void startBackupChecksumPass(const std::shared_ptr<RegistryEnumeration>& e) override {
    if (auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e)) {
      // Both marks are set before the call that starts the pass, so the pass finds them in place
      // from its beginning.
      d->setIsCalForCDP(true);
      d->setShouldStartChecksumCalculationAfterCDP(true);
      d->cdpCheckSumCalculation(true);
    }
  }
  bool isBackupInitiatedChecksum(const std::shared_ptr<RegistryEnumeration>& e) override {
    auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e);
    return d && d->isBackupInitiatedChecksum();
  }
  std::vector<std::string> ejectedVolumes(const std::shared_ptr<RegistryEnumeration>& e) override {
    auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e);
    if (!d) return {};
    // The set is kept in a local so that begin and end belong to the same object. The volumes come
    // out sorted and without duplicates.
    const std::set<std::string> volumes = d->ejectedVolumesSet();
    return {volumes.begin(), volumes.end()};
  }
  bool didExclude(const std::shared_ptr<RegistryEnumeration>& e) override {
    auto d = std::dynamic_pointer_cast<DedupFileEnumeration>(e);
    return d && d->didExclude();
  }
};

// The registry's server databases (while downloaded) and updaters.
class RegistryServerDatabases final : public AccountServerDatabasesService {
 public:
  explicit RegistryServerDatabases(UserDS& registry) : r_(registry) {}
  std::shared_ptr<TSServerDatabaseController> accountDatabase(const std::string& user) override {
    // The download check comes first, so the registry is not asked for a controller while the
    // database is absent. A controller of another type also comes back as nullptr.
    if (!MVUtility::isAccountDBDownloadedForUser(user)) return nullptr;
    return std::dynamic_pointer_cast<TSServerDatabaseController>(r_.serverAccountDatabaseControllerForUser(user, ""));
  }
  std::shared_ptr<TSServerDatabaseController> repoDatabase(const std::string& user) override {
    if (!MVUtility::isRepoDBDownloadedForUser(user)) return nullptr;
    return std::dynamic_pointer_cast<TSServerDatabaseController>(r_.serverRepoDatabaseControllerForUser(user, ""));
  }
  std::shared_ptr<TSServerDatabaseUpdater> updater(const std::string& user, const std::string& profile) override {
    // Unlike the two databases, the updater is looked up without a download check, and by profile
    // as well as user.
    return std::dynamic_pointer_cast<TSServerDatabaseUpdater>(r_.serverAccountDatabaseUpdaterForUser(user, profile));
  }

 private:
  UserDS& r_;
};

}  // namespace

// Takes over the caller's share of the factory and keeps only a reference to the registry, which
// two of the services use for as long as the options or their copies live.
DBFetchManagerOptions registryDBFetchOptions(std::shared_ptr<const DedupEnumerationFactory> enumerations,
                                             UserDS& r) {
  DBFetchManagerOptions o;
  o.enumerations = std::make_shared<RegistryBackupEnumerations>(r, std::move(enumerations));
  o.runs = std::make_shared<DedupEnumerationRuns>();
  o.serverDatabases = std::make_shared<RegistryServerDatabases>(r);
  return o;
}

}  // namespace tarsel
