#include "daemon/local_database/ldb/LDBQuota.h"

#include <filesystem>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// One recomputation per account at a time (they share the merge folder).
Mutex gMergeMu;

}  // namespace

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
    if (total <= 0) return;
  }
  Value record = AccountFiles::readDictionary(path).value_or(quota);
  if (!record.isDictionary()) record = Value(Value::Dictionary{});
  record.set("TOTALQUOTASIZE", Value(AccountFiles::quotaText(total)));
  record.set("USEDQUOTASIZE", Value(AccountFiles::quotaText(used > 0 ? used : 0)));
  if (auto st = writePlistFile(path, record, PlistFormat::Xml, 0644); !st)
    daemonTrace("quota record not written: " + st.message());
}

void LDBQuota::updateLDBforSize(const std::string& user) const {
  const auto& files = state_.files();
  const std::string master = files.masterDatabase(user);
  if (master.empty() || !dbfiles::exists(master)) return;
  MutexLock lock(gMergeMu);
  const Value quota = getQuotaDetailsForUser(user);
  // The pending files are folded in inside a transaction on the database
  // itself that is rolled back: no copy of a database of a million rows.
  TSDatabaseWrapper db(state_.services().clock());
  std::string error;
  const auto used = db.usedQuotaWithPendingMerged(files.ldbFolder(user), user, std::nullopt, &error);
  if (!used) {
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
  // The sum is read from the account's database itself. A merge folder an
  // older build left (a whole copy of the database, made for this sum) is
  // stale: it goes, and is never read.
  std::error_code ec;
  if (const std::string merge = files.quotaMergeFolder(user); !merge.empty()) fs::remove_all(merge, ec);
  const std::string folder = files.ldbFolder(user);
  if (folder.empty()) return;
  TSDatabaseWrapper db(state_.services().clock());
  const double used = db.usedQuotaForUser(user, folder, user, root, false);
  const Value quota = getQuotaDetails(user, 5120);
  updateQuotaDetails(Value::makeDictionary({{"TOTALQUOTASIZE", Value(quota.realFor("TOTALQUOTASIZE"))},
                                            {"USEDQUOTASIZE", Value(used / kBytesPerMegabyte)}}),
                     user, true);
}

}  // namespace tarsel
