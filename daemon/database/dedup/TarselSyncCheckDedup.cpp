/*
 * Matches a batch against the account database, then hands the matched paths to the cleanup queue.
 * The first step runs in the caller's thread and the second later, so marks already made in the
 * batch stay even when no cleanup area is found.
 */
#include "daemon/database/dedup/TarselSyncCheckDedup.h"

#include "daemon/database/backup/CleanupAccess.h"

namespace tarsel {

TarselSyncCheckDedup::TarselSyncCheckDedup(std::string userName, std::string profileName,
                                           SyncCheckDatabases databases)
    : userName_(std::move(userName)), profileName_(std::move(profileName)), databases_(std::move(databases)) {}

void TarselSyncCheckDedup::syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(
    std::map<std::string, ChecksumRecord>& batch) {
  // Calling an empty std::function throws, so the getter is tested before use.
  if (batch.empty() || !databases_.accountDatabase) return;
  auto account = databases_.accountDatabase(userName_, profileName_);
  if (!account) return;
  std::vector<std::string> onServer = account->fetchMatchedFilesFromDBWith(profileName_, batch, "Online");
  if (onServer.empty() || !databases_.cleanupTable) return;
  auto cleanup = databases_.cleanupTable(userName_, profileName_);
  if (!cleanup) return;
  // Queued on the cleanup queue; the caller goes on writing its records.
  cleanup->queueUnlessStopped([profile = profileName_, paths = std::move(onServer)](CleanupAccess& c) {
    // The lambda owns its copy of the profile and the moved paths, so it does not need this object
    // or the batch when it runs.
    c.updateCleanupTableWithFilePaths(paths, profile, "Online");
  });
}

}  // namespace tarsel
