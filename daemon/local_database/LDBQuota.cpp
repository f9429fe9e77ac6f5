/*
 * Keeps an account's quota record, a property list with total and used megabytes, in step with the
 * local databases. Used space is measured in one of two ways. updateLDBforSize folds the pending
 * databases in temporarily and rolls back; the other way has doLocalMerge build a merged copy in a
 * separate folder, updateQuotaAfterBackupUsingLDB measure it and removeLocalMergeFiles delete it,
 * in that order. Both write through updateQuotaDetails and carry over the recorded total.
 */
#include "daemon/local_database/LDBQuota.h"

#include <filesystem>
#include <vector>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

void daemonTrace(const std::string& line, bool flush = true) {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(line, flush);
}

// One recomputation per account at a time (they share the merge folder).
Mutex gMergeMu;

}  // namespace

// missingTotal stands in only when a record exists but its total cannot be read; with no record
// both sizes are 0. A negative used size comes back as 0, and other keys of the record are kept.
Value LDBQuota::getQuotaDetails(const std::string& user, double missingTotal) {
  auto record = AccountFiles::readDictionary(AccountFiles::quotaRecordPath(user));
  if (!record)
    return Value::makeDictionary({{"TOTALQUOTASIZE", Value(0.0)}, {"USEDQUOTASIZE", Value(0.0)}});
  Value out = *record;
  const auto total = AccountFiles::quotaMegabytes(record->get("TOTALQUOTASIZE"));
  const auto used = AccountFiles::quotaMegabytes(record->get("USEDQUOTASIZE"));
  out.set("TOTALQUOTASIZE", Value(total.value_or(missingTotal)));
  out.set("USEDQUOTASIZE", Value(used && *used > 0 ? *used : 0.0));
  return out;
}

void LDBQuota::updateQuotaDetails(const Value& quota, const std::string& user, bool onlyWithTotal) {
  const std::string path = AccountFiles::quotaRecordPath(user);
  if (path.empty()) return;
  const double total = quota.realFor("TOTALQUOTASIZE");
  const double used = quota.realFor("USEDQUOTASIZE");
  if (onlyWithTotal) {
    std::error_code ec;
    fs::create_directories(deletingLastPathComponent(path), ec);
    // In this mode a total of 0 or less leaves the stored record alone; the other mode writes it.
    if (total <= 0) return;
  }
  // Starting from the stored record preserves its other keys; only the two sizes are replaced.
  Value record = AccountFiles::readDictionary(path).value_or(quota);
  if (!record.isDictionary()) record = Value(Value::Dictionary{});
  record.set("TOTALQUOTASIZE", Value(AccountFiles::quotaText(total)));
  record.set("USEDQUOTASIZE", Value(AccountFiles::quotaText(used > 0 ? used : 0)));
  if (auto st = writePlistFile(path, record, PlistFormat::Xml, 0644); !st)
    daemonTrace("quota record not written: " + st.message());
}

// True means the merge was attempted: a cleanup error is traced, not returned. False means a
// folder is unknown or nothing is pending, and then the merge folder is not touched.
bool LDBQuota::doLocalMerge(const std::string& user) const {
  const auto& files = state_.files();
  const std::string ldb = files.ldbFolder(user);
  const std::string merge = files.quotaMergeFolder(user);
  if (ldb.empty() || merge.empty()) return false;
  const std::vector<std::string> pending = ldbfolders::pendingDatabasesBelow(ldb);
  std::error_code ec;
  if (pending.empty()) return false;
  // Starts from an empty folder, so files of an earlier merge do not mix with the new copies.
  fs::remove_all(merge, ec);
  fs::create_directories(merge, ec);
  fs::permissions(merge, fs::perms(0700), ec);
  fs::copy_file(ldb + user + ".mv", merge + user + ".mv", fs::copy_options::overwrite_existing, ec);
  for (const auto& p : pending)
    fs::copy_file(p, merge + fs::path(p).filename().string(), fs::copy_options::overwrite_existing, ec);
  TSDatabaseWrapper db(state_.services().clock());
  std::string error;
  (void)db.cleanupDatabaseAtPath(merge, user, &error);
  if (!error.empty()) daemonTrace("doLocalMerge: cleanupDatabaseAtPath Error: " + error, false);
  return true;
}

// A folder left behind would be measured by the next updateQuotaAfterBackupUsingLDB in place of
// the live one.
void LDBQuota::removeLocalMergeFiles(const std::string& user) const {
  const std::string merge = state_.files().quotaMergeFolder(user);
  std::error_code ec;
  if (!merge.empty()) fs::remove_all(merge, ec);
}

void LDBQuota::updateLDBforSize(const std::string& user) const {
  const auto& files = state_.files();
  const std::string master = files.masterDatabase(user);
  if (master.empty() || !dbfiles::exists(master)) return;
  MutexLock lock(gMergeMu);
  // Read inside the lock, so reading the total and writing it back are not interleaved with
  // another recomputation.
  const Value quota = getQuotaDetailsForUser(user);
  // The pending files are folded in inside a transaction on the database
  // itself that is rolled back: no copy of a database of a million rows.
  TSDatabaseWrapper db(state_.services().clock());
  std::string error;
  const auto used = db.usedQuotaWithPendingMerged(files.ldbFolder(user), user, std::nullopt, &error);
  if (!used) {
    // The old record stays when the size is unknown, rather than being overwritten with 0.
    daemonTrace("Used quota not recomputed for " + user + ": " + error, false);
    return;
  }
  updateQuotaDetails(Value::makeDictionary({{"TOTALQUOTASIZE", Value(quota.realFor("TOTALQUOTASIZE"))},
                                            {"USEDQUOTASIZE", Value(*used / kBytesPerMegabyte)}}),
                     user, false);
}

void LDBQuota::updateQuotaAfterBackupUsingLDB(const std::string& user) const {
  const auto& files = state_.files();
  std::optional<std::string> root;
  if (auto r = state_.detailForUser(user, "Subaccount Path"); r && r->isString() && !r->string().empty())
    root = r->string();
  std::error_code ec;
  const std::string merge = files.quotaMergeFolder(user);
  const std::string folder = !merge.empty() && fs::is_directory(merge, ec) ? merge : files.ldbFolder(user);
  if (folder.empty()) return;
  TSDatabaseWrapper db(state_.services().clock());
  const double used = db.usedQuotaForUser(user, folder, user, root, false);
  // A record without a readable total gets 5120 megabytes. With no record the total is 0, and the
  // final true argument then makes updateQuotaDetails write nothing.
  const Value quota = getQuotaDetails(user, 5120);
  updateQuotaDetails(Value::makeDictionary({{"TOTALQUOTASIZE", Value(quota.realFor("TOTALQUOTASIZE"))},
                                            {"USEDQUOTASIZE", Value(used / kBytesPerMegabyte)}}),
                     user, true);
}

}  // namespace tarsel
