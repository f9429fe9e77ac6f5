/*
 * Writes and reads the file rows (mvfile), folder rows (mvfolder) and checksum rows (mvchecksum)
 * of a backup database. insertRecords finds each record's folder through folderForRecord and its
 * dirIds_ cache, then writes the rows in groups; updateRecords finds existing rows by quoted file
 * and folder name. searchSameFiles compares a batch of files with the stored rows. The row-id
 * pages give back the last row id read, which the caller passes in for the next page, while the
 * mvchecksum page moves on only as markChecksums marks its rows. Long write loops test stopped(),
 * and long reads pause or yield between rows.
 */
#include "daemon/database/backup/ChecksumRecordWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <set>

#include "daemon/database/backup/BackupValueForms.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// SQLite's BUSY, LOCKED and CANTOPEN: the database could not be used, whatever the row held. The
// callers here only write a trace line for them; nothing is tried again.
bool isBusyLockedOrCannotOpen(int code) { return code == 5 || code == 6 || code == 14; }

// SQLite's primary code for a violated constraint. It is compared for equality, so an extended
// code such as 2067 (a unique constraint) would not match it.
constexpr int kConstraint = 19;
// Keeps an IN list well under 999, the long-standing default limit on parameters of one SQLite
// statement: the largest statement built from a chunk binds 500 checksums and four more values.
constexpr std::size_t kInChunk = 500;
constexpr std::int64_t kPageRows = 4000;
constexpr std::int64_t kZeroByteLimit = 1000;
constexpr const char* kZeroByteMarker = "000000000000000000000000000000NA";

// placeholders(3) gives "?,?,?". Zero gives an empty text, which forChunks never asks for, because
// it makes no call for an empty list.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",?" : "?");
  return out;
}

// Calls fn(first, count) for each chunk of at most kInChunk items.
template <typename Fn>
void forChunks(std::size_t total, Fn fn) {
  // 1200 items give the calls (0, 500), (500, 500) and (1000, 200).
  for (std::size_t start = 0; start < total; start += kInChunk) fn(start, std::min(kInChunk, total - start));
}

// Used for other folders as well as the root: the folder is whichever quoted name is bound second.
constexpr const char* kRootSeekId = "UPDATE mvfolder SET SEEK_ID = ? WHERE NAME = ?";
constexpr const char* kInsertFile =
    "INSERT INTO mvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, HASH_VALUE, THUMB, SEEK_ID, FULLPATHSEEK_ID, EXCLUDED, CONSIDERED, CDP_CONSIDERED, "
    "LINK_CONSIDERED) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The SET columns stand in the order of kInsertFile without BKSET_NAME, and the three key columns
// come last. writeOne fills both statements from one list of values and relies on this.
constexpr const char* kUpdateFile =
    "UPDATE mvfile SET FILE_LMD = ?, FILE_SIZE = ?, FILE_OR_FOLDER = ?, BKSET_LMD = ?, SYNC_DATE = ?, BACKUP_STATUS "
    "= ?, HASH_VALUE = ?, THUMB = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, EXCLUDED = ?, CONSIDERED = ?, CDP_CONSIDERED "
    "= ?, LINK_CONSIDERED = ? WHERE DIRID = ? AND NAME = ? AND BKSET_NAME = ?";
// Rows per multi-row insert, and the parameters of one row.
constexpr std::size_t kInsertRows = 50;
// 50 rows of 17 values bind 850 parameters, which also stays under 999. Raising either number has
// to respect that limit.
constexpr int kInsertColumns = 17;
static_assert(500 % kInsertRows == 0, "the pause after each 500th row ends a statement");

// kInsertFile with kInsertRows rows of values.
const std::string& multiRowInsertText() {
  // Built once, at the first call, and then shared. The last "(" in kInsertFile opens its group of
  // placeholders, so the text from there on is one row, appended 49 more times.
  static const std::string text = [] {
    std::string sql(kInsertFile);
    const std::string row = sql.substr(sql.rfind('('));
    for (std::size_t i = 1; i < kInsertRows; ++i) sql.append(",").append(row);
    return sql;
  }();
  return text;
}

// Binds one row's values to parameters first + 1 .. first + 17 of an insert
// in kInsertFile's column order; SQLite's result code (0 is OK). The texts
// are bound in place: they must live until the statement is reset.
int bindInsertRow(Statement& st, int first, std::int64_t dir, std::string_view name, const ChecksumRecord& r,
                  const char* thumb, std::string_view backupSet) {
  // The two arrays hold the row's values split by kind, each in column order. kKinds then says
  // from which one the next parameter is taken, so a new column needs a change in its array, in
  // kKinds and in the insert text together.
  const std::string_view texts[] = {name, r.lmd, "", "NA", "NA", backupSet, r.checksum, thumb,
                                    r.fileSeekId, r.fullPathSeekId};
  const std::int64_t numbers[] = {dir, r.fileSize, r.backupStatus, r.isExcluded, r.considered,
                                  r.cdpConsidered, r.linkConsidered};
  // Parameter i + 1 is a number (n) or a text (t), in the insert's column order.
  static constexpr char kKinds[] = "nttntttntttttnnnn";
  static_assert(sizeof kKinds - 1 == std::size(texts) + std::size(numbers));
  static_assert(static_cast<int>(sizeof kKinds - 1) == kInsertColumns);
  int rc = 0;
  std::size_t nextText = 0, nextNumber = 0;
  // Stops at the first value SQLite refuses and returns that code. With first = 34, the third row
  // of a group, the parameters bound are 35 to 51.
  for (int i = 0; i < kInsertColumns && rc == 0; ++i)
    rc = kKinds[i] == 'n' ? st.bindInt64(first + i + 1, numbers[nextNumber++])
                          : st.bindText(first + i + 1, texts[nextText++]);
  return rc;
}

constexpr const char* kFileLmd = "SELECT FILE_LMD FROM mvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?";
constexpr const char* kMarkChanged =
    "UPDATE mvfile SET BACKUP_STATUS = ?,FILE_LMD = ? WHERE NAME = ? AND  BKSET_NAME = ? AND DIRID = ?";
// The seek id may be empty: folderForRecord knows it for the record's own folder at most, not for
// the folders above.
constexpr const char* kInsertFolderSeekId =
    "INSERT INTO mvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)";

// When the folder has no row the inner SELECT yields NULL, and DIRID = NULL matches nothing, so
// the update changes no row and is no error. The same holds for the three updates below.
constexpr const char* kUpdateFull =
    "UPDATE mvfile SET HASH_VALUE = ?, FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, BACKUP_STATUS "
    "= ?, CDP_CONSIDERED = ?, LINK_CONSIDERED = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = (SELECT DIRID FROM "
    "mvfolder WHERE NAME = ?)";
constexpr const char* kUpdateSeekIds =
    "UPDATE mvfile SET FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, BACKUP_STATUS = ?, "
    "CDP_CONSIDERED = ?, LINK_CONSIDERED = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = (SELECT DIRID FROM "
    "mvfolder WHERE NAME = ?)";
constexpr const char* kUpdateChecksumConsidered =
    "UPDATE mvfile SET HASH_VALUE = ?, FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, CONSIDERED = "
    "?, BACKUP_STATUS = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = (SELECT DIRID FROM mvfolder WHERE NAME = ?)";
constexpr const char* kWriteBack =
    "UPDATE mvfile SET HASH_VALUE = ?, FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ? WHERE NAME = ? "
    "AND BKSET_NAME = ? AND DIRID = (SELECT DIRID FROM mvfolder WHERE NAME = ?)";

// The order of these columns is repeated by the enum in searchSameFiles; change both together. No
// backup set is asked for, so one file may be answered by several rows.
#define TARSEL_SAME_FILE_COLUMNS                                                                                 \
  "SELECT mvfile.HASH_VALUE, mvfile.EXCLUDED, mvfile.CONSIDERED, mvfile.SEEK_ID, mvfile.FULLPATHSEEK_ID, "         \
  "mvfile.LINK_CONSIDERED, mvfile.CDP_CONSIDERED, mvfile.BACKUP_STATUS, mvfolder.SEEK_ID,mvfile.name,mvfolder.name," \
  "mvfile.FILE_SIZE,mvfile.FILE_LMD from mvfolder inner join mvfile on mvfile.DIRID = mvfolder.DIRID WHERE "
// The same-file search's rows of one folder (at most a limit of them), and
// of one file of a folder. A row answers a file when its name, size and date
// are the file's (the folder is the one asked for).
constexpr const char* kSearchFolder = TARSEL_SAME_FILE_COLUMNS "mvfolder.NAME = ? LIMIT ?";
constexpr const char* kSearchFile = TARSEL_SAME_FILE_COLUMNS "mvfolder.NAME = ? AND mvfile.NAME = ?";
#undef TARSEL_SAME_FILE_COLUMNS

// Row-id pages are read in row-id order, so the next page (after the largest
// row id of this one) never skips a row.
constexpr const char* kConsideredNonSync =
    "SELECT mvfile.NAME ,mvfolder.NAME ,mvfile.FILE_LMD, mvfile.FILE_SIZE, HASH_VALUE,BACKUP_STATUS,mvfile.SEEK_ID,"
    "mvfolder.SEEK_ID,mvfile.FULLPATHSEEK_ID ,mvfile.rowid FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = "
    "mvfolder.DIRID AND mvfile.BKSET_NAME = ? AND mvfile.HASH_VALUE != ? AND mvfile.EXCLUDED = 0  AND CONSIDERED = "
    "1 AND BACKUP_STATUS = 1 AND mvfile.rowid > ? ORDER BY mvfile.rowid LIMIT ?";
// Without the condition on BACKUP_STATUS, rows with status 0 come as well; these are the ones
// consideredFilesPage puts into syncFiles.
constexpr const char* kConsideredAll =
    "SELECT mvfile.NAME ,mvfolder.NAME ,mvfile.FILE_LMD, mvfile.FILE_SIZE, HASH_VALUE,BACKUP_STATUS,mvfile.SEEK_ID,"
    "mvfolder.SEEK_ID,mvfile.FULLPATHSEEK_ID ,mvfile.rowid FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = "
    "mvfolder.DIRID AND mvfile.BKSET_NAME = ? AND mvfile.HASH_VALUE != ? AND mvfile.EXCLUDED = 0  AND CONSIDERED = "
    "1 AND mvfile.rowid > ? ORDER BY mvfile.rowid LIMIT ?";

constexpr const char* kPageToBackUp =
    "SELECT mvfile.rowid,mvfolder.NAME,mvfile.NAME FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = mvfolder.DIRID "
    "AND  mvfile.HASH_VALUE = ? AND mvfile.BKSET_NAME = ? AND mvfile.BACKUP_STATUS = ? AND mvfile.rowid > ? ORDER BY "
    "mvfile.rowid LIMIT ?";
constexpr const char* kPageEmpty =
    "SELECT mvfile.rowid,mvfolder.NAME,mvfile.NAME FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = mvfolder.DIRID "
    " AND mvfile.HASH_VALUE = ? AND mvfile.BKSET_NAME = ? AND mvfile.rowid > ? ORDER BY mvfile.rowid LIMIT ?";
constexpr const char* kPageCdp =
    "SELECT mvfile.rowid,mvfolder.NAME,mvfile.NAME FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = mvfolder.DIRID "
    "AND mvfile.BKSET_NAME = ? AND mvfile.CDP_CONSIDERED = ? AND mvfile.rowid > ? ORDER BY mvfile.rowid LIMIT ?";
// LMDString has the form 'name':'folder/':size:lmd, the quotes coming from the stored names.
constexpr const char* kComparisonPage =
    "SELECT mvfile.rowid,mvfolder.name,mvfile.name,mvfile.name||':'||mvfolder.name||':'||mvfile.FILE_SIZE||':'||"
    "mvfile.FILE_LMD as LMDString FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = mvfolder.DIRID  AND "
    "mvfile.HASH_VALUE = ? AND mvfile.BKSET_NAME = ? AND mvfile.rowid > ? ORDER BY mvfile.rowid LIMIT ?";

// Columns of a file record: file NAME, folder NAME, FILE_LMD, FILE_SIZE,
// HASH_VALUE, file SEEK_ID, folder SEEK_ID, FULLPATHSEEK_ID.
constexpr const char* kFileRecordColumns =
    "SELECT mvfile.NAME ,mvfolder.NAME ,mvfile.FILE_LMD, mvfile.FILE_SIZE, HASH_VALUE,mvfile.SEEK_ID,mvfolder.SEEK_ID,"
    "mvfile.FULLPATHSEEK_ID FROM mvfile INNER JOIN mvfolder on mvfile.DIRID = mvfolder.DIRID WHERE ";
constexpr const char* kChecksumOfFile =
    "SELECT mvfile.HASH_VALUE FROM mvfile JOIN mvfolder ON mvfile.DIRID=mvfolder.DIRID WHERE BKSET_NAME = ? AND "
    "mvfile.NAME = ? AND mvfolder.NAME = ?";

constexpr const char* kChecksumsToBackUp =
    "SELECT DISTINCT mvfile.HASH_VALUE FROM mvfile INNER JOIN mvfolder ON mvfile.DIRID = mvfolder.DIRID AND "
    "mvfile.BKSET_NAME = ? AND mvfile.BACKUP_STATUS = ?";
// OR IGNORE leaves a checksum row that conflicts with the new one as it is, including its
// CONSIDERED mark. GROUP BY reduces all files with the checksum to one row.
constexpr const char* kFillChecksum =
    "INSERT OR IGNORE INTO mvchecksum (HASH_VALUE, BACKUP_STATUS, FULLPATHSEEK_ID, DIR_NAME, FILE_NAME, VERSION, "
    "CONSIDERED, BKSET_NAME) SELECT HASH_VALUE, BACKUP_STATUS, FULLPATHSEEK_ID, '', '', 0, 0, ? FROM mvfile WHERE "
    "HASH_VALUE = ? AND BKSET_NAME = ? GROUP BY HASH_VALUE";
// There is no offset. The next page differs from this one only once the rows returned have been
// marked considered. Rows without a set, such as those copyChecksumsToTable adds, are offered to
// every set.
constexpr const char* kChecksumTablePage =
    "SELECT HASH_VALUE FROM mvchecksum WHERE CONSIDERED = 0 AND (BKSET_NAME = ? OR BKSET_NAME IS NULL) ORDER BY "
    "rowid LIMIT ?";
constexpr const char* kMarkChecksum =
    "UPDATE mvchecksum SET CONSIDERED = ? WHERE HASH_VALUE = ? AND (BKSET_NAME = ? OR BKSET_NAME IS NULL)";
constexpr const char* kConsideredFromStatus =
    "UPDATE mvfile SET CONSIDERED = ? WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND EXCLUDED = ?";

// Expects the column order of kFileRecordColumns. The folder name is column 1 and the file name
// column 0, so they are passed in swapped order.
FileRecord fileRecordFromRow(ResultSet& rs) {
  FileRecord f;
  f.filePath = dbforms::fullPathFromRow(rs.text(1), rs.text(0));
  f.lmd = rs.text(2);
  f.fileSize = rs.int64(3);
  f.checksum = rs.text(4);
  f.fileSeekId = rs.text(5);
  // A missing folder seek id, NULL or empty, becomes "NA", so readers of the record have one text
  // to test for.
  f.folderSeekId = rs.isNull(6) || rs.text(6).empty() ? "NA" : rs.text(6);
  f.fullPathSeekId = rs.text(7);
  return f;
}

// Up to four characters count as short, so "NA" and "1234" do and "12345" does not. An empty
// checksum is not short; callers test for it separately.
bool isShortChecksum(std::string_view c) {
  return c == "NA" || c == "na" || (!c.empty() && c.size() <= 4);
}

}  // namespace

ChecksumRecordWriter::ChecksumRecordWriter(BackupDatabase& db, BackupRecordWriterContext context)
    : db_(db), h_(db.handle()), ctx_(std::move(context)) {}

// --- bulk insert -----------------------------------------------------------------------------

std::optional<std::int64_t> ChecksumRecordWriter::folderForRecord(const ChecksumRecord& r, bool newLineType) {
  // Answers the DIRID of the folder that holds the record's file. A folder not in dirIds_ gets its
  // row written first, with rows for the folders above it, and its id is then read back.
  const std::string folder = dbforms::parentPath(r.fileName);
  if (auto it = dirIds_.find(folder); it != dirIds_.end()) return it->second;
  // The root gets no row here, only its seek id when the record carries one. Its id is still
  // looked up below, so without a root row the result is nullopt.
  if (folder == "/") {
    if (!r.folderSeekId.empty() && !h_.executeUpdate(kRootSeekId, SqlArguments{SqlValue(r.folderSeekId), SqlValue("'/'")}))
      dedupTrace("Failed to root folder update SEEK_ID to MVFOLDER");
  } else {
    // Climbs from the file's folder towards the root and stops before it: for /a/b/c.txt the steps
    // are /a/b and /a.
    for (std::string p = folder; p.size() > 1; p = dbforms::parentPath(p)) {
      const std::string name = dbforms::folderName(p);
      std::string seekId;
      // The record's seek id belongs to the file's own folder. Folders further up, and every
      // folder of a newLineType call, are inserted with an empty one.
      if (p == folder && !newLineType) {
        if (r.folderSeekId.empty()) {
          dedupTrace("Incorrect information received with info " + r.fileName);
          // Goes on with the parent without writing this folder. Unless the folder already has a
          // row, the lookup at the end finds nothing and insertRecords leaves the record out.
          continue;
        }
        seekId = r.folderSeekId;
        // Comes before the insert so that a folder already known receives the new seek id too; for
        // a new folder it matches nothing and the insert below carries the id.
        if (!h_.executeUpdate(kRootSeekId, SqlArguments{SqlValue(seekId), SqlValue(name)})) {
          dedupTrace("Failed to update SEEK_ID to MVFOLDER");
          if (isBusyLockedOrCannotOpen(h_.lastErrorCode()))
            dedupTrace("Update MVFOLDER failed. Error -> " + std::to_string(h_.lastErrorCode()) + " path-" +
                       h_.databasePath());
        }
      }
      const auto attrs = dbforms::folderAttributes(p, *ctx_.clock);
      const bool ok = h_.executeUpdate(
          kInsertFolderSeekId, SqlArguments{SqlValue(name), SqlValue(attrs.lmd), SqlValue(attrs.size), SqlValue("0"), SqlValue(seekId)});
      if (isBusyLockedOrCannotOpen(h_.lastErrorCode()))
        dedupTrace("insertRecords " + std::to_string(h_.lastErrorCode()) + " path-" + h_.databasePath());
      // A refused insert ends the climb. For a folder that is already there, this saves walking up
      // to the root again.
      if (!ok) break;
    }
  }
  // Read back by name, since the last insert of the climb may have been for a folder higher up.
  // Only an id that was found is cached, so a folder that failed is tried again with its next
  // record.
  auto found = db_.folderDirId(dbforms::folderName(folder));
  if (found) dirIds_.emplace(folder, *found);
  return found;
}

bool ChecksumRecordWriter::insertRecords(const std::vector<ChecksumRecord>& records, bool newLineType,
                                         const std::function<Clock::Duration(std::size_t)>& pause) {
  // written counts the rows collected, not those SQLite accepted, and sets the rhythm of the
  // pauses. naCount runs over the whole call and is not reset between pauses.
  std::size_t written = 0;
  std::size_t naCount = 0;
  // The inserts are bound in place (no copies of the values): their texts are
  // prepared once for the whole loop. Rows go kInsertRows to a statement; a
  // statement SQLite refuses (a row already there, a bad value) leaves no row
  // behind and its rows are written one by one, so each row meets the
  // update of a known row or fails alone, as a lone insert would.
  Statement* insert = h_.cachedStatement(kInsertFile);
  // Either statement may be null. Without this one every row goes through writeOne; without the
  // single insert, writeOne builds an argument list instead.
  Statement* insertMany = h_.cachedStatement(multiRowInsertText());
  // Records of one folder mostly come together: the last folder's row is kept.
  std::string lastParent;
  std::optional<std::int64_t> lastDir;
  // One slot of the group being collected. It points into the caller's records and owns only the
  // name. Since texts are bound in place, neither may change until the group has been written.
  struct Row {
    const ChecksumRecord* record = nullptr;
    std::int64_t dir = 0;
    std::string name;  // the row's file NAME; its storage is reused
    const char* thumb = "0";
  };
  std::array<Row, kInsertRows> rows;
  std::size_t pending = 0;

  // One row on its own: the insert, else the update of the row that exists
  // (marked changed when the new date is later).
  auto writeOne = [&](const Row& row) {
    const ChecksumRecord& r = *row.record;
    const std::string& name = row.name;
    const std::int64_t dir = row.dir;
    // The row's values in column order; the insert puts the set's name
    // between the first six and the rest.
    auto values = [&](SqlArguments& to, bool withSet) {
      to.emplace_back(r.lmd);
      to.emplace_back(r.fileSize);
      to.emplace_back("");
      to.emplace_back("NA");
      to.emplace_back("NA");
      to.emplace_back(r.backupStatus);
      // The one place where the two lists differ: the insert needs BKSET_NAME here, between
      // BACKUP_STATUS and HASH_VALUE, while the update binds it last, as part of its key.
      if (withSet) to.emplace_back(ctx_.backupSet);  // the insert's BKSET_NAME
      to.emplace_back(r.checksum);
      to.emplace_back(row.thumb);
      to.emplace_back(r.fileSeekId);
      to.emplace_back(r.fullPathSeekId);
      to.emplace_back(r.isExcluded);
      to.emplace_back(r.considered);
      to.emplace_back(r.cdpConsidered);
      to.emplace_back(r.linkConsidered);
    };
    if (insert) {
      const int rc = bindInsertRow(*insert, 0, dir, name, r, row.thumb, ctx_.backupSet);
      if (rc == 0) {
        h_.stepUpdate(*insert);
      } else {
        // The statement was never stepped, so it is reset here for the next row, and the code is
        // given to the handle, where the lastErrorCode tests below look for this row's outcome.
        insert->reset();
        h_.noteResult(rc);
      }
    } else {
      SqlArguments insertArgs;
      insertArgs.reserve(17);
      insertArgs.emplace_back(dir);
      insertArgs.emplace_back(name);
      values(insertArgs, true);
      h_.executeUpdate(kInsertFile, insertArgs);
    }
    // A constraint failure is taken to mean that the file already has a row, which is then updated
    // by DIRID, name and set.
    if (h_.lastErrorCode() == kConstraint) {
      SqlArguments update;
      update.reserve(17);
      values(update, false);
      update.push_back(SqlValue(dir));
      update.push_back(SqlValue(name));
      update.push_back(SqlValue(ctx_.backupSet));
      if (!h_.executeUpdate(kUpdateFile, update) && h_.lastErrorCode() == kConstraint)
        dedupTrace("File update failed with Error code - " + std::to_string(h_.lastErrorCode()) + " ");
      std::optional<std::string> stored;
      {
        ResultSet rs = h_.executeQuery(kFileLmd, SqlArguments{SqlValue(name), SqlValue(ctx_.backupSet), SqlValue(dir)});
        while (rs.next()) stored = rs.text(0);
      }
      auto storedDate = stored ? dbforms::parseFileDate(*stored) : std::nullopt;
      auto newDate = dbforms::parseFileDate(r.lmd);
      if (storedDate && newDate && *newDate > *storedDate)
        h_.executeUpdate(kMarkChanged,
                         SqlArguments{SqlValue(1), SqlValue(r.lmd), SqlValue(name), SqlValue(ctx_.backupSet), SqlValue(dir)});
    }
    const int code = h_.lastErrorCode();
    // A constraint failure is left out because it has been dealt with above; other codes are
    // traced with the row's values, and the loop goes on with the next row.
    if (code != 0 && code != kConstraint) {
      dedupTrace("Set Checksum:  InsertRecords Error code - " + std::to_string(code) + " ");
      dedupTrace("Record values: (" + std::to_string(dir) + ", " + name + ", " + r.lmd + ", " +
                 std::to_string(r.fileSize) + ", " + r.checksum + ") ");
    }
  };
  // The rows collected so far: one statement when they fill it, else (or
  // when it is refused) one by one.
  auto flush = [&] {
    bool done = false;
    // The statement has placeholders for exactly kInsertRows rows, so a smaller group, usually the
    // last one, goes row by row.
    if (insertMany && pending == kInsertRows) {
      int rc = 0;
      // Row i starts after i * 17 parameters. A refused bind ends the loop, and done stays false.
      for (std::size_t i = 0; i < pending && rc == 0; ++i)
        rc = bindInsertRow(*insertMany, static_cast<int>(i) * kInsertColumns, rows[i].dir, rows[i].name,
                           *rows[i].record, rows[i].thumb, ctx_.backupSet);
      if (rc == 0) {
        done = h_.stepUpdate(*insertMany);
      } else {
        insertMany->reset();
        h_.noteResult(rc);
      }
    }
    // Also reached when the group statement was refused as a whole. No row of it was kept, so
    // writing each one singly does not double any.
    if (!done)
      for (std::size_t i = 0; i < pending; ++i) writeOne(rows[i]);
    // Frees the slots for reuse, which is why it has to come after the last write that reads them.
    pending = 0;
  };

  for (const ChecksumRecord& r : records) {
    if (stopped()) {
      flush();  // the rows taken before the stop are written, as they were met
      return true;
    }
    // Only absolute paths with at least one character after the slash can be split into folder and
    // name; others are passed over without a trace.
    if (r.fileName.size() < 2 || r.fileName[0] != '/') continue;
    const std::size_t slash = r.fileName.rfind('/');
    const std::string_view parent(r.fileName.data(), slash);
    std::optional<std::int64_t> dir;
    // The short way for a run of files in one folder: /a/b/c.txt and /a/b/d.txt share the parent
    // /a/b and one lookup. A path ending in "/" is kept out, as the text before its last slash is
    // not its parent folder.
    if (lastDir && r.fileName.back() != '/' && parent == lastParent) {
      dir = lastDir;
    } else {
      dir = folderForRecord(r, newLineType);
      // Cleared before it is set again, so that after a failed lookup the next record cannot be
      // given the id of an earlier folder.
      lastDir.reset();
      if (dir && r.fileName.back() != '/') {
        lastParent.assign(parent);
        lastDir = dir;
      }
    }
    // Without a folder id there is no row to write; the record is left out of the group and of the
    // counts.
    if (!dir) continue;
    if (r.checksum == "NA") ++naCount;
    Row& row = rows[pending++];
    row.record = &r;
    row.dir = *dir;
    dbforms::fileNameInto(row.name, r.fileName);
    row.thumb = dbforms::isSupportedImage(r.fileName) ? "1" : "0";
    if (pending == kInsertRows) flush();
    // The pause after each 500th row: rows go in statements of kInsertRows,
    // a divisor of 500, so the 500th row has just ended a statement.
    if (++written % 500 == 0 && pause && ctx_.clock) ctx_.clock->sleepFor(pause(naCount));
  }
  // Writes the remaining rows, fewer than 50. Without it the end of the list would be lost.
  flush();
  return true;
}

// Each record updates its file row and then the seek id of its folder. An empty list reports true.
bool ChecksumRecordWriter::updateRecords(const std::vector<ChecksumRecord>& records, Update kind) {
  bool result = true;
  for (const ChecksumRecord& r : records) {
    if (stopped()) break;
    if (r.fileName.empty()) continue;
    if (r.fileName.size() < 2 || r.fileName[0] != '/') continue;
    const std::string folder = dbforms::folderName(dbforms::parentPath(r.fileName));
    const std::string name = dbforms::fileName(r.fileName);
    // The kinds differ in what they leave alone. Full keeps CONSIDERED; SeekIds keeps that and the
    // checksum; ChecksumConsidered keeps the CDP and link marks; WriteBack keeps the backup status
    // and all three marks.
    switch (kind) {
      case Update::Full:
        h_.executeUpdate(kUpdateFull, SqlArguments{SqlValue(r.checksum), SqlValue(r.lmd), SqlValue(r.fileSize),
                                       SqlValue(r.fileSeekId), SqlValue(r.fullPathSeekId), SqlValue(r.backupStatus),
                                       SqlValue(r.cdpConsidered), SqlValue(r.linkConsidered), SqlValue(name),
                                       SqlValue(ctx_.backupSet), SqlValue(folder)});
        break;
      case Update::SeekIds:
        h_.executeUpdate(kUpdateSeekIds, SqlArguments{SqlValue(r.lmd), SqlValue(r.fileSize), SqlValue(r.fileSeekId),
                                          SqlValue(r.fullPathSeekId), SqlValue(r.backupStatus),
                                          SqlValue(r.cdpConsidered), SqlValue(r.linkConsidered), SqlValue(name),
                                          SqlValue(ctx_.backupSet), SqlValue(folder)});
        break;
      case Update::ChecksumConsidered:
        // CONSIDERED is set to 1 whatever the record's own considered field holds.
        h_.executeUpdate(kUpdateChecksumConsidered,
                         SqlArguments{SqlValue(r.checksum), SqlValue(r.lmd), SqlValue(r.fileSize), SqlValue(r.fileSeekId),
                          SqlValue(r.fullPathSeekId), SqlValue(1), SqlValue(r.backupStatus), SqlValue(name),
                          SqlValue(ctx_.backupSet), SqlValue(folder)});
        break;
      case Update::WriteBack:
        h_.executeUpdate(kWriteBack, SqlArguments{SqlValue(r.checksum), SqlValue(r.lmd), SqlValue(r.fileSize),
                                      SqlValue(r.fileSeekId), SqlValue(r.fullPathSeekId), SqlValue(name),
                                      SqlValue(ctx_.backupSet), SqlValue(folder)});
        break;
    }
    // Tested here because the folder update that follows puts its own code in place of this one.
    if (isBusyLockedOrCannotOpen(h_.lastErrorCode()))
      dedupTrace("addCheckSumWithFileDetails in mvfile  error " + h_.lastErrorMessage() + " ");
    result = h_.executeUpdate(kRootSeekId, SqlArguments{SqlValue(r.folderSeekId), SqlValue(folder)});
    if (isBusyLockedOrCannotOpen(h_.lastErrorCode()))
      dedupTrace("addCheckSumWithFileDetails in mvfolder error " + h_.lastErrorMessage() + " ");
  }
  return result;
}

// --- same-file search ----------------------------------------------------------------------

SameFileSearchResult ChecksumRecordWriter::searchSameFiles(const std::vector<SameFileCandidate>& candidates) {
  // The rows are read folder by folder: one indexed read of each folder the
  // batch touches, each row's name, size and date compared in memory with
  // the files of that folder. A folder holding many more rows than the batch
  // asks about (a huge folder met by many batches) is asked file by file
  // instead, so the work stays proportional to the batch. The answer is the
  // one a comparison of "'name':'folder/':size:lmd" texts gives: the same
  // rows, in path order; a path the batch holds twice is asked once, with
  // what was read of it last.
  std::vector<std::uint32_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // Sorts positions and leaves the candidates where they are. The sort must be stable: of equal
  // paths, the one given last in the batch has to stay last for the step below.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return candidates[a].path < candidates[b].path;
  });
  {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // An entry is dropped when the next one has the same path. Candidates a, a, b at positions
      // 0, 1, 2 leave 1 and 2.
      if (i + 1 < order.size() && candidates[order[i]].path == candidates[order[i + 1]].path) continue;
      order[kept++] = order[i];
    }
    order.resize(kept);
  }

  // The folders and their files. In path order the files of one folder come
  // in name order; the folder name asked for is the one the file's own key
  // holds, else (a path ending in "/", "//" in it) no row can answer it.
  struct Folder {
    std::string name;    // folder NAME
    std::string prefix;  // its path with the closing "/": the full path of a row is prefix + name
    std::vector<std::uint32_t> positions;  // into order, in name order
  };
  std::vector<Folder> folders;
  // Views into the candidates' paths, parallel to order; they stay valid because the candidates
  // are not changed during the search.
  std::vector<std::string_view> names(order.size());
  {
    std::unordered_map<std::string, std::size_t> folderAt;
    std::string_view lastParent;
    std::size_t last = 0;  // the folder of lastParent; folders.size() or more: none answers it
    bool haveLast = false;
    for (std::size_t at = 0; at < order.size(); ++at) {
      const std::string& path = candidates[order[at]].path;
      const std::size_t slash = path.rfind('/');
      const std::string_view parent =
          slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
      names[at] = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
      // A path ending in "/" has no file name. It joins no folder and is reported at the end as
      // not matching.
      if (names[at].empty()) continue;
      // The key is built only when the parent changes, which is cheap for runs of files in one
      // folder.
      if (!haveLast || parent != lastParent) {
        haveLast = true;
        lastParent = parent;
        std::string keyFolder;
        keyFolder.reserve(parent.size() + 3);
        keyFolder.append("'").append(parent).append("/'");
        std::string asked = dbforms::folderName(dbforms::parentPath(path));
        // Compares the folder key from plain text cutting with the one the name helpers give: for
        // /a/b.txt it is '/a/' with its quotes. When they differ, last gets a value no folder
        // index can reach.
        if (asked != keyFolder) {
          last = SIZE_MAX;
        } else {
          // The map is needed because path order can split a folder's files: /a/b.txt, /a/b/c and
          // /a/c.txt have the parents /a, /a/b and /a. Positions are still added in ascending
          // order, which within one folder is name order.
          auto [it, added] = folderAt.emplace(asked, folders.size());
          if (added) {
            Folder f;
            // Must come before the next line, which moves the text away.
            f.prefix = dbforms::trimFirstLastCharacters(asked);
            f.name = std::move(asked);
            folders.push_back(std::move(f));
          }
          last = it->second;
        }
      }
      if (last < folders.size()) folders[last].positions.push_back(static_cast<std::uint32_t>(at));
    }
  }

  // Columns of a row (kSearchFolder, kSearchFile).
  enum : int { kHash, kExcluded, kConsidered, kSeekId, kFullPathSeekId, kLink, kCdp, kStatus, kFolderSeekId,
               kFileName, kFolderName, kSize, kLmd, kColumns };
  // Whether the row's name (when asked), size and date are those of the file at `at`.
  char sizeText[24];
  auto sameFile = [&](ResultSet& rs, std::size_t at, bool checkName) {
    // A row with one of these columns NULL cannot be compared and answers no file.
    if (rs.isNull(kFileName) || rs.isNull(kFolderName) || rs.isNull(kSize) || rs.isNull(kLmd)) return false;
    const SameFileCandidate& c = candidates[order[at]];
    if (checkName) {
      // Compares the name inside the stored quotes without building a string. The length test
      // comes first, so reading the first and last characters is valid even for an empty stored
      // text.
      const std::string_view stored = rs.textView(kFileName);
      if (stored.size() != names[at].size() + 2 || stored.front() != '\'' || stored.back() != '\'' ||
          stored.substr(1, names[at].size()) != names[at])
        return false;
    }
    // The decimal form of a 64-bit number has at most 20 characters, so the buffer of 24 is large
    // enough.
    const auto end = std::to_chars(sizeText, sizeText + sizeof sizeText, c.size).ptr;
    // Size and date are compared as text. A date written in another form does not match, even if
    // it means the same moment.
    return rs.textView(kSize) == std::string_view(sizeText, static_cast<std::size_t>(end - sizeText)) &&
           rs.textView(kLmd) == c.lmd;
  };
  // A row that answers a file: the account type's checks, then a record.
  // False when the row is dropped.
  auto take = [&](ResultSet& rs, const Folder& folder, ChecksumRecord& r) {
    // A NULL in any of the 13 columns drops the row, before the account type is looked at.
    for (int c = 0; c < kColumns; ++c)
      if (rs.isNull(c)) return false;
    const std::int64_t size = rs.int64(kSize);
    const std::string_view checksum = rs.textView(kHash);
    if (ctx_.accountType == 1) {
      if (checksum.empty()) return false;
      // With a short checksum, sizes from 1048577 (1 MiB plus one byte) to 4294967294 drop the
      // row: "NA" with 2000000 bytes is dropped, with 1048576 bytes it is kept.
      if (isShortChecksum(checksum) && rs.textView(kSize) != "0" && size >= 1048577 && size <= 4294967294LL) return false;
    } else if (ctx_.accountType == 2) {
      // For this account type a row counts only when it is complete: checksum, all three seek ids
      // and the considered mark 1.
      if (rs.textView(kSeekId).empty() || checksum.empty() || rs.textView(kFolderSeekId).empty() ||
          rs.textView(kFullPathSeekId).empty() || rs.textView(kConsidered) != "1")
        return false;
    }
    r.isFound = true;
    // These two marks start at 0 in the answer, whatever the row holds.
    r.cdpConsidered = 0;
    r.linkConsidered = 0;
    const std::string_view stored = rs.textView(kFileName);
    const std::string_view name = stored.size() < 2 ? std::string_view() : stored.substr(1, stored.size() - 2);
    r.fileName.reserve(folder.prefix.size() + name.size());
    // The prefix ends with a slash, so "/a/" and "b.txt" give /a/b.txt.
    r.fileName.assign(folder.prefix).append(name);
    r.lmd = rs.textView(kLmd);
    r.fileSize = size;
    r.fileSeekId = rs.textView(kSeekId);
    r.folderSeekId = rs.textView(kFolderSeekId);
    r.fullPathSeekId = rs.textView(kFullPathSeekId);
    r.checksum = rs.textView(kHash);
    r.isExcluded = rs.int32(kExcluded);
    r.backupStatus = rs.int32(kStatus);
    // A row with backup status 0 is reported as considered even if its own mark says otherwise;
    // for any other status the stored mark is used.
    r.considered = rs.textView(kStatus) == "0" ? 1 : rs.int32(kConsidered);
    return true;
  };

  struct Answer {
    std::uint32_t at;  // the file's position in path order
    bool kept;         // the row became a record
    ChecksumRecord record;
  };
  std::vector<Answer> answers;
  answers.reserve(order.size());
  auto answer = [&](ResultSet& rs, const Folder& folder, std::uint32_t at) {
    // A row that take drops is stored too, with kept false, because it still counts towards the
    // pauses further down.
    Answer a{at, false, {}};
    a.kept = take(rs, folder, a.record);
    answers.push_back(std::move(a));
  };
  for (const Folder& f : folders) {
    // Ten files in a folder allow 104 rows before the search changes to asking file by file.
    const std::int64_t limit = static_cast<std::int64_t>(f.positions.size()) * 4 + 64;
    const std::size_t mark = answers.size();
    std::int64_t read = 0;
    {
      // One row more than the limit is asked for; if it arrives, the folder holds too many rows.
      // That row is only counted, not compared.
      ResultSet rs = h_.executeQuery(kSearchFolder, SqlArguments{SqlValue(f.name), SqlValue(limit + 1)});
      while (rs.next()) {
        if (++read > limit) break;
        if (rs.isNull(kFileName)) continue;
        const std::string_view stored = rs.textView(kFileName);
        if (stored.size() < 2 || stored.front() != '\'' || stored.back() != '\'') continue;
        const std::string_view name = stored.substr(1, stored.size() - 2);
        // Binary search among the folder's files. It relies on positions being in name order, with
        // each name once, as the sorting and the removal of double paths above ensure.
        const auto it = std::lower_bound(f.positions.begin(), f.positions.end(), name,
                                         [&](std::uint32_t at, std::string_view n) { return names[at] < n; });
        if (it == f.positions.end() || names[*it] != name) continue;
        if (sameFile(rs, *it, false)) answer(rs, f, *it);
      }
    }
    if (read > limit) {
      // Drops what the incomplete read of this folder found, since the queries below find the same
      // rows again. Answers of earlier folders, before mark, stay.
      answers.erase(answers.begin() + static_cast<std::ptrdiff_t>(mark), answers.end());
      for (const std::uint32_t at : f.positions) {
        std::string fileName;
        fileName.reserve(names[at].size() + 2);
        fileName.append("'").append(names[at]).append("'");
        ResultSet rs = h_.executeQuery(kSearchFile, SqlArguments{SqlValue(f.name), SqlValue(std::move(fileName))});
        while (rs.next())
          if (sameFile(rs, at, true)) answer(rs, f, at);
      }
    }
  }

  SameFileSearchResult out;
  // Path order; the records themselves are moved once, into the answer.
  std::vector<std::uint32_t> byPath(answers.size());
  for (std::size_t i = 0; i < byPath.size(); ++i) byPath[i] = static_cast<std::uint32_t>(i);
  // Folders were read one after another, so their answers have to be put back into path order.
  // Being stable, the sort keeps several rows of one file in the order they were read.
  std::stable_sort(byPath.begin(), byPath.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return answers[a].at < answers[b].at; });
  out.matchingRecords.reserve(answers.size());
  std::vector<bool> found(order.size(), false);
  std::size_t rows = 0;
  for (const std::uint32_t i : byPath) {
    Answer& a = answers[i];
    // Every row read that answers a file counts towards the pause after each
    // 500th.
    if (++rows % 500 == 0 && ctx_.clock) ctx_.clock->sleepFor(std::chrono::milliseconds(50));
    if (!a.kept) continue;
    // Must come before the record is moved into the answer on the next line. A path whose rows
    // were all dropped stays unmarked and is listed as not matching.
    if (a.record.fileName == candidates[order[a.at]].path) found[a.at] = true;
    out.matchingRecords.push_back(std::move(a.record));
  }
  out.notMatchingRecords.reserve(order.size() - out.matchingRecords.size());
  for (std::size_t at = 0; at < order.size(); ++at)
    if (!found[at]) out.notMatchingRecords.push_back(candidates[order[at]].path);
  return out;
}

// --- pages ----------------------------------------------------------------------------------

ConsideredFilesPage ChecksumRecordWriter::consideredFilesPage(std::uint64_t afterRowId, bool nonSyncOnly,
                                                              const std::function<void()>& yield1000) {
  ConsideredFilesPage page;
  // Starts at the caller's row id, so an empty page gives back the same id and not 0.
  page.rowId = afterRowId;
  ResultSet rs = h_.executeQuery(nonSyncOnly ? kConsideredNonSync : kConsideredAll,
                                 {SqlValue(ctx_.backupSet), SqlValue(""), SqlValue(static_cast<std::int64_t>(afterRowId)),
                                  SqlValue(kPageRows)});
  std::uint64_t total = 0;
  std::size_t rows = 0;
  while (rs.next()) {
    ConsideredFileEntry e;
    e.filePath = dbforms::fullPathFromRow(rs.text(1), rs.text(0));
    e.lmd = rs.text(2);
    e.fileSize = rs.int64(3);
    e.checksum = rs.text(4);
    e.backupStatus = rs.int32(5);
    e.fileSeekId = rs.text(6);
    e.folderSeekId = rs.text(7);
    e.fullPathSeekId = rs.text(8);
    // The id to pass in for the next page. The query asks for ids greater than it, so the last row
    // does not come twice.
    page.rowId = std::max(page.rowId, rs.uint64(9));
    total += static_cast<std::uint64_t>(e.fileSize);
    (e.backupStatus != 0 ? page.allFiles : page.syncFiles).push_back(std::move(e));
    if (++rows % 1000 == 0 && yield1000) yield1000();
  }
  // A sum of 0 leaves the field at its default value.
  if (total != 0) page.totalFileSize = total;
  return page;
}

ChecksumPage ChecksumRecordWriter::checksumPage(PageKind kind, std::uint64_t afterRowId) {
  const auto after = static_cast<std::int64_t>(afterRowId);
  ResultSet rs;
  switch (kind) {
    case PageKind::EmptyChecksumToBackUp:
      // All three queries return row id, folder name and file name in this order, so one loop can
      // read whichever was run.
      rs = h_.executeQuery(kPageToBackUp,
                           SqlArguments{SqlValue(""), SqlValue(ctx_.backupSet), SqlValue(1), SqlValue(after), SqlValue(kPageRows)});
      break;
    case PageKind::EmptyChecksum:
      rs = h_.executeQuery(kPageEmpty, SqlArguments{SqlValue(""), SqlValue(ctx_.backupSet), SqlValue(after), SqlValue(kPageRows)});
      break;
    case PageKind::ChangedForCdp:
      rs = h_.executeQuery(kPageCdp, SqlArguments{SqlValue(ctx_.backupSet), SqlValue(1), SqlValue(after), SqlValue(kPageRows)});
      break;
  }
  ChecksumPage page;
  while (rs.next()) {
    page.paths.push_back(dbforms::fullPathFromRow(rs.text(1), rs.text(2)));
    // The rows arrive in ascending row id, so the last one read holds the largest. An empty page
    // leaves the field at its default.
    page.lastRowId = rs.uint64(0);
    if (page.paths.size() % 500 == 0 && ctx_.yield) ctx_.yield();
  }
  return page;
}

ComparisonPage ChecksumRecordWriter::comparisonPage(std::uint64_t afterRowId) {
  ComparisonPage page;
  ResultSet rs = h_.executeQuery(kComparisonPage, SqlArguments{SqlValue(""), SqlValue(ctx_.backupSet),
                                                   SqlValue(static_cast<std::int64_t>(afterRowId)), SqlValue(kPageRows)});
  std::size_t rows = 0;
  while (rs.next()) {
    // Keyed by full path: should several rows lead to the same path, the last one read stays.
    page.keys[dbforms::fullPathFromRow(rs.text(1), rs.text(2))] = rs.text(3);
    page.lastRowId = rs.uint64(0);
    if (++rows % 500 == 0 && ctx_.yield) ctx_.yield();
  }
  return page;
}

// --- fetches by checksum ----------------------------------------------------------------------

std::map<std::string, FileRecord> ChecksumRecordWriter::oneFilePerChecksum(const std::vector<std::string>& checksums) {
  std::map<std::string, FileRecord> out;
  forChunks(checksums.size(), [&](std::size_t first, std::size_t n) {
    SqlArguments args;
    for (std::size_t i = 0; i < n; ++i) args.push_back(SqlValue(checksums[first + i]));
    // The values after the list fill the set, EXCLUDED = 0, CONSIDERED = 0 and the limit. At most
    // n checksums can form groups, so a limit of n cuts nothing off.
    args.insert(args.end(), {SqlValue(ctx_.backupSet), SqlValue(0), SqlValue(0), SqlValue(static_cast<std::int64_t>(n))});
    ResultSet rs = h_.executeQuery(std::string(kFileRecordColumns) + "HASH_VALUE IN (" + placeholders(n) +
                                       ") AND mvfile.BKSET_NAME = ? AND EXCLUDED = ? AND CONSIDERED = ? GROUP BY "
                                       "HASH_VALUE LIMIT ?",
                                   args);
    while (rs.next()) {
      FileRecord f = fileRecordFromRow(rs);
      // The key is still intact when the map entry is looked up: std::move is only a cast, and the
      // record is emptied by the assignment that runs afterwards.
      out[f.checksum] = std::move(f);
    }
  });
  return out;
}

std::vector<FileRecord> ChecksumRecordWriter::filesOfChecksums(const std::vector<std::string>& checksums) {
  std::vector<FileRecord> out;
  // Every file of each checksum is returned, in no promised order. A checksum given twice counts
  // once within a chunk, but its files come twice if the copies fall into different chunks.
  forChunks(checksums.size(), [&](std::size_t first, std::size_t n) {
    SqlArguments args;
    for (std::size_t i = 0; i < n; ++i) args.push_back(SqlValue(checksums[first + i]));
    args.insert(args.end(), {SqlValue(ctx_.backupSet), SqlValue(0), SqlValue(0)});
    ResultSet rs = h_.executeQuery(std::string(kFileRecordColumns) + "HASH_VALUE IN (" + placeholders(n) +
                                       ") AND BKSET_NAME = ? AND EXCLUDED = ? AND CONSIDERED = ? ",
                                   args);
    while (rs.next()) out.push_back(fileRecordFromRow(rs));
  });
  return out;
}

std::vector<FileRecord> ChecksumRecordWriter::filesOfChecksum(const std::string& checksum) {
  std::vector<FileRecord> out;
  ResultSet rs = h_.executeQuery(
      std::string(kFileRecordColumns) + "HASH_VALUE =? AND BKSET_NAME = ? AND EXCLUDED = ? AND CONSIDERED = ? ",
      {SqlValue(checksum), SqlValue(ctx_.backupSet), SqlValue(0), SqlValue(0)});
  while (rs.next()) {
    FileRecord f = fileRecordFromRow(rs);
    f.checksum = checksum;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<FileRecord> ChecksumRecordWriter::zeroByteFiles() {
  std::vector<FileRecord> out;
  // At most 1000 files and no offset: a repeated call can return the same files as long as their
  // rows are unchanged.
  ResultSet rs = h_.executeQuery(
      std::string(kFileRecordColumns) + "HASH_VALUE = ? AND mvfile.BKSET_NAME = ? AND EXCLUDED = ? AND CONSIDERED = ? "
                                        "LIMIT ?",
      {SqlValue(kZeroByteMarker), SqlValue(ctx_.backupSet), SqlValue(0), SqlValue(0), SqlValue(kZeroByteLimit)});
  while (rs.next()) out.push_back(fileRecordFromRow(rs));
  return out;
}

std::optional<std::string> ChecksumRecordWriter::checksumOfFile(const std::string& filePath) {
  if (filePath.size() < 2 || filePath[0] != '/') return std::nullopt;
  // nullopt means that no row was found or the path is not absolute; an empty text means a row
  // whose checksum is empty. Of several rows the last one read counts.
  std::optional<std::string> last;
  ResultSet rs = h_.executeQuery(kChecksumOfFile, SqlArguments{SqlValue(ctx_.backupSet), SqlValue(dbforms::fileName(filePath)),
                                                   SqlValue(dbforms::folderName(dbforms::parentPath(filePath)))});
  while (rs.next()) last = rs.text(0);
  return last;
}

// --- checksum table -------------------------------------------------------------------------------

void ChecksumRecordWriter::ensureChecksumMarks() {
  if (marksChecked_) return;
  // Set before the work is done, so the table is inspected at most once by this object.
  marksChecked_ = true;
  bool hasConsidered = false;
  bool hasSet = false;
  {
    // The block closes the result set before the table is altered. Column 1 of table_info is the
    // column's name.
    ResultSet rs = h_.executeQuery("PRAGMA table_info(mvchecksum)");
    while (rs.next()) {
      const std::string column = rs.text(1);
      hasConsidered = hasConsidered || column == "CONSIDERED";
      hasSet = hasSet || column == "BKSET_NAME";
    }
  }
  if (!h_.tableExists("mvchecksum")) return;
  if (!hasConsidered) h_.executeStatements("ALTER TABLE mvchecksum ADD COLUMN CONSIDERED integer DEFAULT 0");
  // No default is given, so rows already there get NULL. This is why the page and mark statements
  // also accept BKSET_NAME IS NULL.
  if (!hasSet) h_.executeStatements("ALTER TABLE mvchecksum ADD COLUMN BKSET_NAME char(50)");
}

std::vector<std::string> ChecksumRecordWriter::checksumsToBackUp() {
  std::vector<std::string> out;
  ResultSet rs = h_.executeQuery(kChecksumsToBackUp, SqlArguments{SqlValue(ctx_.backupSet), SqlValue(1)});
  while (rs.next()) {
    std::string c = rs.text(0);
    // Files not yet checksummed share the empty text, which is no checksum to hand out.
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

void ChecksumRecordWriter::fillChecksumTable(const std::vector<std::string>& checksums) {
  // Has to run first, as the insert names both columns that it may have to add.
  ensureChecksumMarks();
  for (const std::string& c : checksums) {
    if (stopped()) break;
    h_.executeUpdate(kFillChecksum, SqlArguments{SqlValue(ctx_.backupSet), SqlValue(c), SqlValue(ctx_.backupSet)});
  }
}

std::vector<std::string> ChecksumRecordWriter::checksumTablePage(std::size_t limit) {
  ensureChecksumMarks();
  std::vector<std::string> out;
  ResultSet rs = h_.executeQuery(kChecksumTablePage, SqlArguments{SqlValue(ctx_.backupSet), SqlValue(limit)});
  while (rs.next()) out.push_back(rs.text(0));
  return out;
}

bool ChecksumRecordWriter::markChecksums(const std::vector<std::string>& checksums, bool considered) {
  ensureChecksumMarks();
  bool result = true;
  for (const std::string& c : checksums) {
    if (stopped()) break;
    // A checksum without a row changes nothing. Marking with false puts the checksum back among
    // those checksumTablePage offers.
    result = h_.executeUpdate(kMarkChecksum, SqlArguments{SqlValue(considered ? 1 : 0), SqlValue(c), SqlValue(ctx_.backupSet)});
    if (isBusyLockedOrCannotOpen(h_.lastErrorCode()))
      dedupTrace("updateConsideredForChecksums 1 error " + h_.lastErrorMessage() + " ");
  }
  return result;
}

bool ChecksumRecordWriter::emptyChecksumTable() {
  // Has no condition on the set, so the checksum rows of every backup set go.
  const bool ok = h_.executeUpdate("DELETE FROM mvchecksum");
  if (h_.lastErrorCode() != 0) dedupTrace("deleteRecordsFromChecksumForProfile 1 error " + h_.lastErrorMessage() + " ");
  return ok;
}

bool ChecksumRecordWriter::copyChecksumsToTable(const std::vector<std::string>& checksums) {
  bool result = true;
  forChunks(checksums.size(), [&](std::size_t first, std::size_t n) {
    SqlArguments args;
    for (std::size_t i = 0; i < n; ++i) args.push_back(SqlValue(checksums[first + i]));
    // Takes the checksums from file rows of any set and fills only HASH_VALUE, so it does not need
    // the two mark columns. A checksum that no file row holds is not added. The result is that of
    // the last chunk.
    result = h_.executeUpdate("INSERT OR IGNORE INTO mvchecksum (HASH_VALUE) SELECT HASH_VALUE FROM mvfile WHERE "
                              "HASH_VALUE IN (" + placeholders(n) + ")",
                              args);
    if (h_.lastErrorCode() != 0)
      MVBackupProgressLogger::progressLogger().logInteractiveTrace(
          "Insert backup hash value failed with " + h_.lastErrorMessage() + " ", true);
  });
  return result;
}

bool ChecksumRecordWriter::considerFromBackupStatus() {
  // Files with status 1 become not considered, then those with status 0 become considered.
  // Excluded files and other statuses keep their mark. The two conditions cannot hold for the same
  // row, so neither update undoes the other.
  h_.executeUpdate(kConsideredFromStatus, SqlArguments{SqlValue(0), SqlValue(ctx_.backupSet), SqlValue(1), SqlValue(0)});
  const bool ok =
      h_.executeUpdate(kConsideredFromStatus, SqlArguments{SqlValue(1), SqlValue(ctx_.backupSet), SqlValue(0), SqlValue(0)});
  if (isBusyLockedOrCannotOpen(h_.lastErrorCode()))
    dedupTrace("updateConsideredBasedOnBackupStatusForProfile 1 error " + h_.lastErrorMessage() + " ");
  return ok;
}

}  // namespace tarsel
