/*
 * Matches a batch of checksum records against the account database and passes the paths found
 * there to the backup database's cleanup table. The matching runs on the caller's thread with the
 * batch open to change, while the table update waits on the cleanup queue. Either database may be
 * absent, which ends the work quietly.
 */
#include "daemon/database/TarselSyncCheckDedup.h"

#include "daemon/database/DataBaseController.h"

namespace tarsel {

TarselSyncCheckDedup::TarselSyncCheckDedup(std::string userName, std::string profileName,
                                           SyncCheckDatabases databases)
    : userName_(std::move(userName)), profileName_(std::move(profileName)), databases_(std::move(databases)) {}

void TarselSyncCheckDedup::syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(
    std::map<std::string, ChecksumRecord>& batch) {
  if (batch.empty() || !databases_.accountDatabase) return;
  auto account = databases_.accountDatabase(userName_, profileName_);
  if (!account) return;
  std::vector<std::string> onServer = account->fetchMatchedFilesFromDBWith(profileName_, batch, "Online");
  if (onServer.empty() || !databases_.backupDatabase) return;
  auto controller = databases_.backupDatabase(userName_, profileName_);
  if (!controller) return;
  // Queued on the cleanup queue; the caller goes on writing its records.
  std::weak_ptr<DataBaseController> weak = controller;
  // Copied because the operation may run after this object is gone.
  const std::string profile = profileName_;
  controller->cleanupBackgroundQueue().addOperation([weak, profile, paths = std::move(onServer)] {
    // Only a weak reference is queued, so waiting work does not keep the controller alive; if it
    // is gone or stopping, the paths are dropped.
    auto c = weak.lock();
    if (!c || c->shouldStopCleanupDBOperation()) return;
    c->updateCleanupTableWithFilePaths(paths, profile, "Online");
  });
}

}  // namespace tarsel
