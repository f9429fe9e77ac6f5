/*
 * Brings up enumeration for the de-duplicating accounts signed in at the known profiles, and
 * passes the account operations on to the server-index sync. The start-up pass spreads its work
 * over two queues; the index task ends by calling startEnumeration, which queues onto the third.
 * Shutdown therefore drains the start-up queues before the steering queue, and it has to wait at
 * all because the queued tasks hold the bare this pointer.
 */
#include "daemon/enumeration/steering/DaemonEnumerationService.h"

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/UserDS.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

// services_ is declared before the other members, so sync_ and the queues are built from the
// already moved-in copy, not from the emptied parameter.
DaemonEnumerationService::DaemonEnumerationService(Services services)
    : services_(std::move(services)),
      sync_(services_.sync),
      syncCheckQueue_("serverIndexSyncCheck", &requireClock(services_.sync.clock, "DaemonEnumerationService")),
      indexQueue_("serverIndexRefresh", services_.sync.clock),
      steeringQueue_("enumerationSteering", services_.sync.clock) {}

DaemonEnumerationService::~DaemonEnumerationService() {
  waitForStartUpWork();
  waitForSteeringWork();
}

// An empty block run synchronously on a serial queue returns only after the work queued before it.
void DaemonEnumerationService::waitForStartUpWork() {
  syncCheckQueue_.sync([] {});
  indexQueue_.sync([] {});
}

void DaemonEnumerationService::StartEnumerationForDedupAccounts() {
  UserDS& registry = *services_.sync.registry;  // required: checked by sync_
  const auto profiles = services_.enumerations ? services_.enumerations->profiles() : std::vector<std::string>{};
  for (const std::string& profile : profiles) {
    const auto home = sync_.homeOf(profile);
    if (!home) continue;
    auto login = AccountFiles::readDictionary(AccountFiles::lastLoginDetailsPath(*home));
    if (!login) continue;
    const std::string user = login->stringFor("Username");
    if (!login->boolFor("isVexlo") || user.empty() || !registry.isDedupServerForUserName(user)) continue;
    // A copy, because the queued task outlives this round's login record.
    const Value details = *login;
    syncCheckQueue_.async([this, details, profile] { (void)sync_.performSyncCheck(details, profile); });
    indexQueue_.async([this, user, profile] {
      sync_.getLastIndexAndUpdate(user, profile);
      startEnumeration(Value::makeDictionary({{"Username", user}, {"Profile", profile}, {"BackupsetType", "Online"}}));
    });
  }
}

void DaemonEnumerationService::saveDeviceInfoWithDict(const Value& deviceInfo) {
  sync_.saveDeviceInfoWithDict(deviceInfo);
}
void DaemonEnumerationService::performArchiveCleanup(const Value& details) { sync_.performArchiveCleanup(details); }
void DaemonEnumerationService::resetBackupStatusForAllFilesForUserProfile(const Value& details) {
  sync_.resetBackupStatusForAllFilesForUserProfile(details);
}
void DaemonEnumerationService::initiateBackupTimer(const Value& request) { sync_.initiateBackupTimer(request); }
bool DaemonEnumerationService::validateBackupTimer(const std::string& profile) {
  return sync_.validateBackupTimer(profile);
}
void DaemonEnumerationService::callForPerformSyncCheck(const Value& details) { sync_.callForPerformSyncCheck(details); }
// Shares the start-up pass's queue, so the two kinds of refresh run one after the other.
void DaemonEnumerationService::getLastIndexAndUpdate(const std::string& user, const std::string& profile) {
  indexQueue_.async([this, user, profile] { sync_.getLastIndexAndUpdate(user, profile); });
}

}  // namespace tarsel
