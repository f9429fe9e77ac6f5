// DataBaseController: the rebuild of the cleanup database in a file of its
// own, swapped in only when the whole rebuild succeeded.

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/DatabaseFiles.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

void dedupTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDedupTrace(line, true); }

std::pair<std::string, std::string> stemAndExtension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

}  // namespace

std::string DataBaseController::cleanupRebuildPath() const {
  const std::string path = cleanupDBPath();
  if (path.empty()) return {};
  auto [stem, ext] = stemAndExtension(path);
  return stem + "_rebuild" + ext;
}

std::string DataBaseController::firstFreeOldName(const std::string& path,
                                                 const std::function<std::string(const std::string&)>& opening) {
  auto [stem, ext] = stemAndExtension(path);
  std::string candidate = stem + "_old" + ext;
  for (long n = 1; dbfiles::exists(opening ? opening(candidate) : candidate); ++n) candidate = stem + "_old_" + std::to_string(n) + ext;
  return candidate;
}

bool DataBaseController::beginCleanupDBRebuild() {
  const std::string staging = cleanupRebuildPath();
  if (staging.empty()) return false;
  std::lock_guard<std::mutex> g(rebuildMu_);
  if (rebuildQueue_) {
    rebuildQueue_->close();
    rebuildQueue_.reset();
  }
  if (Status s = dbfiles::remove(openingPath(staging)); !s) dedupTrace("beginCleanupDBRebuild: " + s.message());
  auto q = openQueue(staging);
  if (!q) return false;
  const int type = accountType();
  runSchemaBlock(*q, type != 0, type == 1, SchemaKind::RecreateCleanup);
  if (type == 0) {
    // Files in the root folder of this computer hang under its root row.
    const std::string mpc = services_.accountInfo.currentMPCNameForUser(userName_);
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      if (!db.folderDirIdForComputer("'/'", mpc))
        db.insertFolderForComputer("'/'", dbforms::folderAttributes("/", services_.clock), mpc);
    });
  }
  rebuildQueue_ = q;
  return true;
}

void DataBaseController::addRebuildEntries(const std::vector<std::string>& paths, const std::string& profile) {
  std::shared_ptr<DatabaseQueue> q;
  {
    std::lock_guard<std::mutex> g(rebuildMu_);
    q = rebuildQueue_;
  }
  if (!q || paths.empty()) return;
  static const std::atomic<bool> kNeverStopped{false};
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    BackupDatabase db(h);
    BackupRecordWriter(db, writerContext(profile, kNeverStopped)).addCleanupEntries(paths);
    h.ShrinkMemory();
  });
}

void DataBaseController::abortCleanupDBRebuild() {
  std::shared_ptr<DatabaseQueue> q;
  {
    std::lock_guard<std::mutex> g(rebuildMu_);
    q = std::move(rebuildQueue_);
  }
  if (q) q->close();
  const std::string staging = cleanupRebuildPath();
  if (!staging.empty()) (void)dbfiles::remove(openingPath(staging));
}

bool DataBaseController::commitCleanupDBRebuild() {
  std::shared_ptr<DatabaseQueue> q;
  {
    std::lock_guard<std::mutex> g(rebuildMu_);
    q = std::move(rebuildQueue_);
  }
  if (!q) return false;
  q->close();
  const std::string staging = cleanupRebuildPath();
  const std::string path = cleanupDBPath();
  // Let the cleanup work that runs end, drop what waits, and close the
  // current database before its file changes name.
  shouldStopCleanupDBOperation_.store(true);
  cleanupBackgroundQueue_->cancelAllOperations();
  if (!cleanupBackgroundQueue_->isCurrentThread())
    cleanupBackgroundQueue_->addOperation([] {})->waitUntilDone(services_.clock, kLongestWait);
  if (auto old = takeQueue(&DataBaseController::cleanupDatabaseQ_)) old->close();
  bool ok = true;
  std::string old;
  if (dbfiles::exists(openingPath(path))) {
    old = firstFreeOldName(path, [this](const std::string& p) { return openingPath(p); });
    if (Status s = dbfiles::move(openingPath(path), openingPath(old)); !s) {
      dedupTrace("commitCleanupDBRebuild: " + s.message());
      ok = false;
      old.clear();
    }
  }
  if (ok) {
    if (Status s = dbfiles::move(openingPath(staging), openingPath(path)); !s) {
      dedupTrace("commitCleanupDBRebuild: " + s.message());
      ok = false;
      if (!old.empty()) (void)dbfiles::move(openingPath(old), openingPath(path));  // the old one back in its place
    }
  }
  if (!ok) (void)dbfiles::remove(openingPath(staging));
  auto reopened = openQueue(path);
  {
    std::lock_guard<std::mutex> g(stateMu_);
    cleanupDatabaseQ_ = reopened;
  }
  shouldStopCleanupDBOperation_.store(false);
  dedupTrace(std::string("commitCleanupDBRebuild: ") + (ok ? "the rebuilt cleanup database is in place at " :
                                                              "the cleanup database stays as it was at ") + path);
  return ok;
}

}  // namespace tarsel
