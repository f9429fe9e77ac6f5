/*
 * Builds and runs the SQL on mvfile_cleanup. A PathSelection turns a backup-set path into either a
 * folder range or one file, and appendSelection adds the matching condition to the listing, the
 * periodic selection or the removal. The statements are put together from constant fragments while
 * values travel only as bound arguments, so the order of the arguments has to follow the order of
 * the placeholders in the finished text. The remaining methods run fixed statements. Nothing is
 * kept between calls but the borrowed connection.
 */
#include "daemon/database/backup/CleanupTable.h"

namespace tarsel {

namespace {

// Listing: columns file NAME, folder NAME.
constexpr const char* kListed =
    "SELECT mvfile_cleanup.NAME ,mvfolder.NAME FROM mvfile_cleanup INNER JOIN mvfolder ON "
    "mvfile_cleanup.DIRID = mvfolder.DIRID AND mvfile_cleanup.BKSET_NAME = ? ";
// The range is half open: low itself belongs to it, high does not. The fragment can start with AND
// because the listing puts its set condition in the join's ON clause and has no WHERE.
constexpr const char* kListedTree = "AND mvfolder.NAME >= ? AND mvfolder.NAME < ?";
constexpr const char* kListedFile = "AND mvfile_cleanup.NAME = ? AND mvfolder.NAME = ?";
constexpr const char* kOnComputerAnyCase = " AND mvfolder.MPC_NAME = ? COLLATE NOCASE";

// Periodic selection: columns folder NAME, file NAME, SYNC_DATE, BKSET_LMD.
constexpr const char* kPeriodic =
    "SELECT mvfolder.NAME, mvfile_cleanup.NAME, mvfile_cleanup.SYNC_DATE, mvfile_cleanup.BKSET_LMD  FROM "
    "mvfile_cleanup INNER JOIN mvfolder ON mvfile_cleanup.DIRID = mvfolder.DIRID WHERE "
    "mvfile_cleanup.BKSET_LMD <> ?  AND mvfile_cleanup.BKSET_NAME = ? ";
// The subquery's parenthesis stays open on purpose: the computer condition, when there is one,
// must land inside it, where MPC_NAME is a column of mvfolder. kPeriodicEnd closes it.
constexpr const char* kPeriodicTree =
    "AND mvfile_cleanup.DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME >= ? AND NAME < ?";
constexpr const char* kPeriodicFile =
    "AND mvfile_cleanup.NAME = ? AND mvfile_cleanup.DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME = ?";
constexpr const char* kPeriodicOnComputer = " AND MPC_NAME = ? COLLATE NOCASE";
// Column 1 is the folder NAME, so rows come grouped by folder; the order of files within one
// folder is not fixed.
constexpr const char* kPeriodicEnd = ") order by 1";

// Removals.
constexpr const char* kRemoveTree =
    "DELETE FROM mvfile_cleanup WHERE DIRID IN (SELECT DIRID FROM mvfolder WHERE NAME >= ? AND NAME < ?";
// The subquery is compared with "=", so it stands for a single DIRID. For an unknown folder it
// yields NULL, which equals nothing, and no row is deleted. Like kRemoveTree it is left open for
// the computer condition and closed by kRemoveEnd.
constexpr const char* kRemoveFile =
    "DELETE FROM mvfile_cleanup WHERE NAME = ? AND DIRID=(select DIRID  from mvfolder where NAME = ?";
constexpr const char* kOnComputerExact = " AND MPC_NAME = ?";
constexpr const char* kRemoveEnd = ") AND BKSET_NAME = ?";

// OR IGNORE skips a row that would break a uniqueness rule and goes on with the next, so the copy
// can be repeated without disturbing entries already there.
constexpr const char* kCopyBackedUpFiles =
    "INSERT OR IGNORE INTO mvfile_cleanup (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, "
    "SYNC_DATE, BACKUP_STATUS, BKSET_NAME, HASH_VALUE, THUMB, EXCLUDED, CONSIDERED, SEEK_ID, "
    "FULLPATHSEEK_ID) SELECT DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, "
    "BACKUP_STATUS, BKSET_NAME, HASH_VALUE, THUMB, EXCLUDED, CONSIDERED, SEEK_ID, FULLPATHSEEK_ID FROM "
    "mvfile WHERE BACKUP_STATUS =? AND BKSET_NAME = ?";
constexpr const char* kSetSyncDate =
    "UPDATE mvfile_cleanup SET SYNC_DATE = ?  WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?";
constexpr const char* kRowCount = "SELECT COUNT(*) FROM mvfile_cleanup WHERE BKSET_NAME = ?";
// A plain INSERT, unlike the copy above, so that a duplicate is reported to the caller. CONSIDERED
// is not named and takes the column's default.
constexpr const char* kInsertPathOnly =
    "INSERT INTO mvfile_cleanup (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, "
    "SYNC_DATE, BACKUP_STATUS, BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Adds the selection's condition (`tree` or `file`, each with two
// placeholders: low and high NAME, or file NAME and folder NAME) and, when a
// computer is named, `onComputer` with its placeholder.
void appendSelection(std::string& sql, SqlArguments& args, const CleanupTable::PathSelection& selection,
                     const char* tree, const char* file, const std::optional<std::string>& mpcName,
                     const char* onComputer) {
  // For a file selection on computer "PC1" the listing ends up with four arguments in this order:
  // set, file name, folder name, "PC1". Changing the order of the appends without the fragments
  // would bind values to the wrong columns.
  if (selection.folderTree) {
    sql += tree;
    args.emplace_back(selection.range.low);
    args.emplace_back(selection.range.high);
  } else {
    sql += file;
    args.emplace_back(selection.fileName);
    args.emplace_back(selection.folderName);
  }
  if (mpcName) {
    sql += onComputer;
    args.emplace_back(*mpcName);
  }
}

}  // namespace

CleanupTable::PathSelection CleanupTable::PathSelection::of(const std::string& path) {
  PathSelection s;
  // The empty test comes first because back() on an empty string is undefined; an empty path is
  // therefore treated as a file.
  s.folderTree = !path.empty() && path.back() == '/';
  if (s.folderTree) {
    s.range = dbforms::folderSubtreeRange(path);
  } else {
    s.fileName = dbforms::fileName(path);
    s.folderName = dbforms::folderName(dbforms::parentPath(path));
  }
  return s;
}

bool CleanupTable::forEachListedFile(const PathSelection& selection, std::string_view backupSet,
                                     const std::optional<std::string>& mpcName,
                                     const std::function<void(std::string filePath)>& file) {
  std::string sql = kListed;
  SqlArguments args{SqlValue(backupSet)};
  appendSelection(sql, args, selection, kListedTree, kListedFile, mpcName, kOnComputerAnyCase);
  // The listing selects the file NAME first and the folder NAME second, so the two columns are
  // swapped when the full path is made. The periodic selection has them the other way round.
  ResultSet rs = db_.executeQuery(sql, args);
  while (rs.next()) file(dbforms::fullPathFromRow(rs.text(1), rs.text(0)));
  // Asked after the loop, so that an error met while reading rows counts as well as one met when
  // the query started.
  return !db_.hadError();
}

std::vector<PeriodicCleanupRecord> CleanupTable::periodicCandidates(const PathSelection& selection,
                                                                    std::string_view backupTimeStamp,
                                                                    std::string_view backupSet,
                                                                    const std::optional<std::string>& mpcName) {
  std::vector<PeriodicCleanupRecord> out;
  forEachPeriodicCandidate(selection, backupTimeStamp, backupSet, mpcName,
                           [&](PeriodicCleanupRecord&& r) { out.push_back(std::move(r)); });
  return out;
}

void CleanupTable::forEachPeriodicCandidate(const PathSelection& selection, std::string_view backupTimeStamp,
                                            std::string_view backupSet, const std::optional<std::string>& mpcName,
                                            const std::function<void(PeriodicCleanupRecord&&)>& visit) {
  std::string sql = kPeriodic;
  // The time stamp comes before the set, as in the text of kPeriodic. In SQL a comparison with
  // NULL is not true, so a row whose BKSET_LMD is NULL is not selected, whatever the time stamp.
  SqlArguments args{SqlValue(backupTimeStamp), SqlValue(backupSet)};
  appendSelection(sql, args, selection, kPeriodicTree, kPeriodicFile, mpcName, kPeriodicOnComputer);
  sql += kPeriodicEnd;
  ResultSet rs = db_.executeQuery(sql, args);
  while (rs.next()) {
    PeriodicCleanupRecord r;
    r.filePath = dbforms::fullPathFromRow(rs.text(0), rs.text(1));
    // SYNC_DATE decides for both fields: without it BKSET_LMD is left out too, although the row
    // has one. An empty but non-NULL SYNC_DATE still counts as present.
    if (!rs.isNull(2)) {
      r.syncDate = rs.text(2);
      r.bksetLmd = rs.text(3);
    }
    visit(std::move(r));
  }
}

bool CleanupTable::copyBackedUpFiles(std::string_view backupSet) {
  // The 0 is bound to BACKUP_STATUS, the set to BKSET_NAME.
  return db_.executeUpdate(kCopyBackedUpFiles, SqlArguments{SqlValue(0), SqlValue(backupSet)});
}

bool CleanupTable::removeSelected(const PathSelection& selection, std::string_view backupSet,
                                  const std::optional<std::string>& mpcName) {
  std::string sql;
  SqlArguments args;
  appendSelection(sql, args, selection, kRemoveTree, kRemoveFile, mpcName, kOnComputerExact);
  sql += kRemoveEnd;
  // Here the set is the last argument, since its placeholder stands in kRemoveEnd, behind the
  // selection; in the two reads it comes before the selection.
  args.emplace_back(backupSet);
  return db_.executeUpdate(sql, args);
}

bool CleanupTable::setSyncDate(std::string_view syncDate, std::string_view fileName, std::string_view backupSet,
                               std::int64_t dirId) {
  // An UPDATE that matches no row is no error in SQLite, so success does not prove that the file
  // had an entry.
  return db_.executeUpdate(kSetSyncDate,
                           SqlArguments{SqlValue(syncDate), SqlValue(fileName), SqlValue(backupSet), SqlValue(dirId)});
}

// COUNT(*) gives exactly one row. When the query fails the loop does not run and the result is 0,
// the same as for an empty set.
std::int64_t CleanupTable::rowCount(std::string_view backupSet) {
  std::int64_t n = 0;
  ResultSet rs = db_.executeQuery(kRowCount, SqlArguments{SqlValue(backupSet)});
  while (rs.next()) n = rs.int64(0);
  return n;
}

// The marker fills both date columns. A later periodic selection with another time stamp therefore
// returns the row with syncDate and bksetLmd both set to the marker, never as a row without a
// date.
bool CleanupTable::insertPathOnlyEntry(std::int64_t dirId, std::string_view fileName, std::string_view marker,
                                       std::string_view backupSet, bool thumb) {
  return db_.executeUpdate(kInsertPathOnly,
                           SqlArguments{SqlValue(dirId), SqlValue(fileName), SqlValue(""), SqlValue(""), SqlValue(""),
                                        SqlValue(marker), SqlValue(marker), SqlValue(1), SqlValue(backupSet),
                                        SqlValue(""), SqlValue(thumb ? "1" : "0"), SqlValue(""), SqlValue(""),
                                        SqlValue("0")});
}

}  // namespace tarsel
