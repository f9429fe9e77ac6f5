/*
 * Merges pending databases into a folder's master one file at a time: list, probe, merge, delete.
 * A process-wide flag admits one merge and turns other callers away instead of making them wait. A
 * file is deleted only after its merge succeeded, so whatever is skipped or fails is found again
 * by the next call. The remaining methods work on a separate pending database,
 * FlEnumDatabaseInterface_, which the merge does not touch.
 */
#include "daemon/database/local/DataBaseWrapper.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalNames.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// Width a pending table's result must have to be merged; any other count leaves the file alone.
constexpr int kPendingColumns = 13;

// The pending databases directly in the folder: regular files (never links)
// whose extension is exactly "mvt", in name order.
std::vector<std::string> pendingFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  // A folder that cannot be read gives an empty list, not an error.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The link test is needed as well because is_regular_file follows links and would accept a
    // link to a plain file.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    // The comparison is exact: "a.mvt" is taken, while "a.MVT" and "a.mvt.bak" are not.
    if (it->path().extension() == ".mvt") names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the merge order repeatable. It compares
  // characters, not numbers: "10.mvt" comes before "9.mvt".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::atomic<bool> DataBaseWrapper::shouldGoInSide_{false};

DataBaseWrapper::DataBaseWrapper(DistributedNotifications* notifications, LocalFileDatabaseServices services)
    : services_(std::move(services)), notifications_(notifications) {
  // Uses the member because the parameter was moved from in the initializer list.
  FlEnumDatabaseInterface_ = std::make_unique<LocalTSDatabaseWrapper>(services_);
}

bool DataBaseWrapper::updateMasterDataBase(const std::string& folder, const std::string& user) {
  // exchange returns the previous value, so just the caller that saw false enters. A return added
  // below this line must clear the flag first, or later merges would all answer false.
  if (shouldGoInSide_.exchange(true)) return false;
  MutexLock lock(mLock_);
  bool answer = false;
  bool changed = false;
  std::error_code ec;
  const std::string base = ldbfolders::withSlash(folder);
  // is_directory follows links, hence the second test. The trailing slash is removed because with
  // it the system would resolve the link and look at its target.
  if (std::filesystem::is_directory(folder, ec) && !std::filesystem::is_symlink(ldb::withoutTrailingSlash(folder), ec)) {
    for (const std::string& name : pendingFiles(base)) {
      services_.clock->sleepFor(std::chrono::microseconds(50));
      const std::string path = base + name;
      // Set before the probe, so the notification goes out once a pending file was found, even if
      // it is then skipped.
      changed = true;
      {
        // The inner scope ends the probe and its result set before the store opens the same file.
        DatabaseHandle probe(path, *services_.clock);
        if (!probe.open()) {
          dedupTrace("DB Error tempDB " + probe.lastErrorMessage() + " code " + std::to_string(probe.lastErrorCode()));
          continue;
        }
        ResultSet rs = probe.executeQuery("SELECT * FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = ? order by FILEPATH",
                                          SqlArguments{"INSERT"});
        const int code = probe.lastErrorCode();
        // SQLite codes: 5 busy, 14 cannot open, 6 locked, 1 general error. These skip the file;
        // another nonzero code is traced and the column check still decides.
        if (!rs.isValid() || code == 5 || code == 14 || code == 6 || code == 1) {
          dedupTrace("DB Error tempDB1 " + probe.lastErrorMessage() + " code " + std::to_string(code));
          continue;
        }
        if (code != 0) dedupTrace("DB Error tempDB2 " + probe.lastErrorMessage() + " code " + std::to_string(code));
        // A pending database of another layout stays where it is.
        if (rs.columnCount() != kPendingColumns) continue;
      }
      LocalTSDatabaseWrapper store(services_);
      store.setIsDedupServer(services_.dedupFor(user));
      // The order matters: no merge without an open store, and no deletion without a finished
      // merge.
      if (store.openDatabaseAtPath(base, name) && store.updateMasterDatabase(base, user)) {
        store.removeDataBaseAtPath(path);
      } else {
        const int code = store.dataBaseHandle() ? store.dataBaseHandle()->lastErrorCode() : 14;
        dedupTrace("Local DB path " + base + " merge error 0 DB Error : " + std::to_string(code));
      }
      // Set after a failed merge too, since the answer tells that a file got past the probe, not
      // that it was merged.
      answer = true;
    }
  }
  if (changed && notifications_) {
    const Status posted = notifications_->post(services_.key("updateRestoreView"));
    if (!posted.isOk()) dedupTrace("updateRestoreView not posted: " + posted.context());
  }
  shouldGoInSide_.store(false);
  return answer;
}

// Makes the inner wrapper again if unInitializeDatabase() dropped it, so the pair can be called
// repeatedly.
bool DataBaseWrapper::initializewithDatabase(const std::string& folder, const std::string& user) {
  if (!FlEnumDatabaseInterface_) FlEnumDatabaseInterface_ = std::make_unique<LocalTSDatabaseWrapper>(services_);
  return FlEnumDatabaseInterface_->initializeDatabaseAtPath(folder, user, 0);
}

void DataBaseWrapper::unInitializeDatabase() {
  if (!FlEnumDatabaseInterface_) return;
  FlEnumDatabaseInterface_->unInitializeDatabase();
  FlEnumDatabaseInterface_.reset();
}

void DataBaseWrapper::beginTransaction() {
  if (FlEnumDatabaseInterface_) FlEnumDatabaseInterface_->beginTransaction();
}

void DataBaseWrapper::commitTransaction() {
  if (FlEnumDatabaseInterface_) FlEnumDatabaseInterface_->commitTransaction();
}

// Answers false when the inner wrapper is gone; the transaction calls above silently do nothing
// then.
bool DataBaseWrapper::deleteRecord(const std::string& path) {
  return FlEnumDatabaseInterface_ && FlEnumDatabaseInterface_->deleteRecord(path, false, 0);
}

}  // namespace tarsel
