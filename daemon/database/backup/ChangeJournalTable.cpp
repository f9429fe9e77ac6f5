/*
 * Turns file-system changes into rows of cdp_temp and reads or removes them again by update type.
 * write picks the key and the values for an event's type and hands them to insertOrUpdate, which
 * tries an insert and then an update of the same path and set. read strips the quotes that keyFor
 * put on. removeMerged rebuilds the texts write stored, so a row goes only while it still says
 * what the merged event said. Apart from removeAll, the statements are bound to backupSet_.
 */
#include "daemon/database/backup/ChangeJournalTable.h"

#include <cstdlib>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

constexpr const char* kInsert =
    "INSERT INTO  cdp_temp (FILE_PATH,FILE_LMD,FILE_SIZE,BKSET_NAME,THUMB,UPDATED_NAME,UPDATE_TYPE) "
    "VALUES(?,?,?,?,?,?,?)";
// FILE_SIZE is not set here, so a row that was already there keeps the size it had.
constexpr const char* kUpdateRename =
    "UPDATE cdp_temp SET UPDATE_TYPE = ?, FILE_LMD = ? , UPDATED_NAME = ? WHERE FILE_PATH = ? AND BKSET_NAME = ?";
constexpr const char* kUpdateOther =
    "UPDATE cdp_temp SET UPDATE_TYPE = ?, FILE_LMD = ?, FILE_SIZE = ?  WHERE FILE_PATH = ? AND BKSET_NAME = ?";
constexpr const char* kRead =
    "SELECT FILE_PATH, FILE_LMD, FILE_SIZE, THUMB, UPDATED_NAME FROM cdp_temp WHERE UPDATE_TYPE = ? AND "
    "BKSET_NAME = ?";
constexpr const char* kRemoveType = "DELETE FROM cdp_temp WHERE UPDATE_TYPE = ? AND BKSET_NAME = ?";
// The new name is part of the match: a path renamed again, to another name, since the batch was
// read keeps its row.
constexpr const char* kRemoveMergedRename =
    "DELETE FROM cdp_temp WHERE FILE_PATH = ? AND UPDATE_TYPE = ? AND BKSET_NAME = ? AND UPDATED_NAME = ?";
constexpr const char* kRemoveMergedDelete =
    "DELETE FROM cdp_temp WHERE FILE_PATH = ? AND UPDATE_TYPE = ? AND BKSET_NAME = ?";
constexpr const char* kRemoveMergedContent =
    "DELETE FROM cdp_temp WHERE FILE_PATH = ? AND UPDATE_TYPE = ? AND BKSET_NAME = ? AND FILE_LMD = ? AND "
    "FILE_SIZE = ?";

// Empty text gives 0; otherwise strtoll reads the leading digits and ignores what follows them.
std::int64_t numberOf(const std::string& text) {
  return text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

// The quotes are part of the stored text, not SQL quoting. The key is bound as a parameter, so a
// quote inside the path needs no escaping.
std::string ChangeJournalTable::keyFor(const std::string& path, bool isFolder) {
  if (isFolder) return dbforms::folderName(path);
  return "'" + path + "'";
}

bool ChangeJournalTable::insertOrUpdate(const std::string& key, const std::string& lmd, const SqlValue& size,
                                        int code, const std::string& updatedName, bool renameForm) {
  // Any refusal of the insert leads to the update, not just a path that is already journalled, and
  // the update's outcome is then the one reported. A rename inserted fresh stores an empty date
  // and size, which read returns as 0.
  if (renameForm) {
    if (db_.executeUpdate(kInsert, SqlArguments{SqlValue(key), SqlValue(""), SqlValue(""), SqlValue(backupSet_), SqlValue(0),
                                    SqlValue(updatedName), SqlValue(code)}))
      return true;
    return db_.executeUpdate(kUpdateRename,
                             SqlArguments{SqlValue(code), SqlValue(lmd), SqlValue(updatedName), SqlValue(key), SqlValue(backupSet_)});
  }
  if (db_.executeUpdate(kInsert, SqlArguments{SqlValue(key), SqlValue(lmd), size, SqlValue(backupSet_), SqlValue(0), SqlValue(""),
                                  SqlValue(code)}))
    return true;
  return db_.executeUpdate(kUpdateOther, SqlArguments{SqlValue(code), SqlValue(lmd), size, SqlValue(key), SqlValue(backupSet_)});
}

bool ChangeJournalTable::write(const ChangeEvent& e) {
  if (e.type.empty() || e.filePath.empty()) return false;
  const auto code = cdpUpdateTypeCode(e.type);
  if (!code) return false;
  switch (*code) {
    case kCdpRename:
    case kCdpParentRename: {
      const std::string key = keyFor(e.filePath, e.isFolder);
      const std::string newKey = keyFor(e.newPath, e.isFolder);
      return insertOrUpdate(key, e.isFolder ? "" : std::to_string(e.lmd), SqlValue(""), *code, newKey, true);
    }
    case kCdpDelete:
      // A delete carries no date or size; both are stored empty.
      return insertOrUpdate(keyFor(e.filePath, e.isFolder), "", SqlValue(""), kCdpDelete, "", false);
    default:  // creation and content change
      // Reported as true because ignoring a folder here is not a failure. Below this line the
      // event is a file's, hence the fixed false for the key.
      if (e.isFolder) return true;
      return insertOrUpdate(keyFor(e.filePath, false), std::to_string(e.lmd), SqlValue(e.fileSize), *code, "", false);
  }
}

bool ChangeJournalTable::writeAll(const std::vector<ChangeEvent>& events, const std::atomic<bool>& stop) {
  // An empty list, or a stop raised before the first event, reports false.
  bool result = false;
  for (const ChangeEvent& e : events) {
    if (stop.load()) break;
    result = write(e);
  }
  return result;
}

std::vector<JournalRecord> ChangeJournalTable::read(int updateType) {
  std::vector<JournalRecord> out;
  ResultSet rs = db_.executeQuery(kRead, SqlArguments{SqlValue(updateType), SqlValue(backupSet_)});
  while (rs.next()) {
    JournalRecord r;
    r.path = dbforms::trimFirstLastCharacters(rs.text(0));
    r.lmd = numberOf(rs.text(1));
    r.size = numberOf(rs.text(2));
    r.thumb = rs.int32(3);
    r.updatedName = dbforms::trimFirstLastCharacters(rs.text(4));
    out.push_back(std::move(r));
  }
  return out;
}

bool ChangeJournalTable::removeType(int updateType) {
  return db_.executeUpdate(kRemoveType, SqlArguments{SqlValue(updateType), SqlValue(backupSet_)});
}

bool ChangeJournalTable::removeMerged(int updateType, const std::vector<ChangeEvent>& merged) {
  bool result = true;
  for (const ChangeEvent& e : merged) {
    if (e.filePath.empty()) continue;
    const std::string key = keyFor(e.filePath, e.isFolder);
    switch (updateType) {
      case kCdpRename:
      case kCdpParentRename:
        result = db_.executeUpdate(kRemoveMergedRename, SqlArguments{SqlValue(key), SqlValue(updateType), SqlValue(backupSet_),
                                                         SqlValue(keyFor(e.newPath, e.isFolder))});
        break;
      case kCdpDelete:
        // A delete row holds nothing else to compare, so path, type and set decide.
        result = db_.executeUpdate(kRemoveMergedDelete, SqlArguments{SqlValue(key), SqlValue(updateType), SqlValue(backupSet_)});
        break;
      case kCdpCreation:
      case kCdpContentModified:
        // The date is bound as the same decimal text that write stored; another form would not
        // compare equal.
        result = db_.executeUpdate(kRemoveMergedContent,
                                   SqlArguments{SqlValue(key), SqlValue(updateType), SqlValue(backupSet_),
                                    SqlValue(std::to_string(e.lmd)), SqlValue(e.fileSize)});
        break;
      default:
        break;
    }
  }
  return result;
}

bool ChangeJournalTable::removeAll() {
  dedupTrace("kDropTableCdp_tempQuery starts");
  bool result = db_.executeStatements("DROP TABLE cdp_temp");
  dedupTrace("kDropTableCdp_tempQuery stop");
  // If the drop failed, the table is still there, nothing is created and the drop's own result is
  // returned.
  if (!db_.tableExists("cdp_temp")) {
    dedupTrace("kCreateCdpTempQuery starts");
    result = BackupDatabase(db_).createJournalTable();
    dedupTrace("kCreateCdpTempQuery stops");
  }
  if (db_.hadError()) dedupTrace("removeCdpAllTempRecordsForProfileName  error " + db_.lastErrorMessage() + " ");
  return result;
}

}  // namespace tarsel
