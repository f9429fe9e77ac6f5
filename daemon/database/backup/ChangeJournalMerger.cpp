/*
 * Applies file system changes to the mvfile rows of one backup set. mergeStandard picks the merge
 * from the update type, and the Set argument of mergeRenames and mergeMoves picks the SQL.
 * Creations go to the record writer, and folder deletions work on a range of NAMEs; the others
 * turn paths into DIRIDs through folderDirId and its shared memo. Renames and moves end in
 * moveFileRow for a file, and in moveFolderRows plus moveSubFolders for a folder.
 */
#include "daemon/database/backup/ChangeJournalMerger.h"

#include <map>

#include "daemon/database/backup/BackupValueForms.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// The one error code on which moveFileRow clears the target name and tries again; after other
// errors it gives up.
constexpr int kConstraint = 19;

// Standard: the moved content is to be checksummed and backed up again.
constexpr const char* kMoveFileStandard =
    "UPDATE mvfile SET HASH_VALUE = '', BACKUP_STATUS = 1, CONSIDERED = CASE WHEN ? THEN 0 ELSE CONSIDERED END, "
    "DIRID = ?, NAME = ?, EXCLUDED = ? WHERE DIRID = ? AND NAME = ? AND BKSET_NAME = ?";
// De-duplicating: the checksum stays; continuous protection refreshes the seek ids.
constexpr const char* kMoveFileDedup =
    "UPDATE mvfile SET BACKUP_STATUS = 1, CDP_CONSIDERED = 1, CONSIDERED = CASE WHEN ? THEN 0 ELSE CONSIDERED END, "
    "DIRID = ?, NAME = ?, EXCLUDED = ? WHERE DIRID = ? AND NAME = ? AND BKSET_NAME = ?";
// NAME and EXCLUDED are left alone, since files keep both when their folder moves. The first
// placeholder decides CONSIDERED: true sets 0, false keeps the stored value.
constexpr const char* kMoveFolderRowsStandard =
    "UPDATE mvfile SET HASH_VALUE = '', BACKUP_STATUS = 1, CONSIDERED = CASE WHEN ? THEN 0 ELSE CONSIDERED END, "
    "DIRID = ? WHERE DIRID = ? AND BKSET_NAME = ?";
constexpr const char* kMoveFolderRowsDedup =
    "UPDATE mvfile SET BACKUP_STATUS = 1, CDP_CONSIDERED = 1, CONSIDERED = CASE WHEN ? THEN 0 ELSE CONSIDERED END, "
    "DIRID = ? WHERE DIRID = ? AND BKSET_NAME = ?";
constexpr const char* kDeleteFileRow = "DELETE FROM mvfile WHERE NAME = ? AND DIRID= ? AND BKSET_NAME = ?";
// The first DIRID is the target folder, the one in the subquery the source: only target rows whose
// name also exists in the source go.
constexpr const char* kDeleteClashingRows =
    "DELETE FROM mvfile WHERE DIRID = ? AND BKSET_NAME = ? AND NAME IN (SELECT NAME FROM mvfile WHERE DIRID = ? AND "
    "BKSET_NAME = ?)";
constexpr const char* kContentChanged =
    "UPDATE mvfile SET HASH_VALUE = ?, BACKUP_STATUS = ?, FILE_LMD = ?, FILE_SIZE = ?  WHERE NAME = ? AND DIRID = ? "
    "AND BKSET_NAME = ?";
// The range takes in the folder itself, so the last condition drops it and leaves the folders
// strictly below.
constexpr const char* kFoldersBelow =
    "SELECT DIRID, NAME FROM mvfolder WHERE NAME >= ? AND NAME < ? AND NAME != ?";

std::string fileDate(std::int64_t seconds) { return MVUtility::convertDateFormatToGMT(std::to_string(seconds)); }

// Gives "/a" and "/a/" the same memo key, and suits folderName, which adds its own slash. The root
// stays "/".
std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

// ctx_ is copied before `context` is moved into writer_ because members are initialised in the
// order of their declaration. Declaring writer_ ahead of ctx_ would leave ctx_ with a moved-from
// value.
ChangeJournalMerger::ChangeJournalMerger(BackupDatabase& db, BackupRecordWriterContext context)
    : db_(db), ctx_(context), writer_(db, std::move(context)) {}

// Rejects relative and empty paths and the bare root. The size test comes first, so index 0 is
// there to read.
bool ChangeJournalMerger::usable(const ChangeEvent& e) const {
  return e.filePath.size() > 1 && e.filePath[0] == '/';
}

// The insert's own result is not used; the second lookup decides. Only ids that were found are
// remembered, so a failed path is tried again next time. The memo relies on folder rows not being
// deleted while the merger lives.
std::optional<std::int64_t> ChangeJournalMerger::folderDirId(const std::string& folderPath) {
  if (auto it = dirIds_.find(folderPath); it != dirIds_.end()) return it->second;
  auto found = writer_.lookupFolder(folderPath);
  if (!found) {
    writer_.insertFolderWithAncestors(folderPath);
    found = writer_.lookupFolder(folderPath);
  }
  if (found) dirIds_.emplace(folderPath, *found);
  return found;
}

// A folder event is keyed by the folder itself, a file event by its parent: "/a/b.txt" gives the
// DIRID of "/a". Asking may insert the folder row, even for an old path.
std::optional<std::int64_t> ChangeJournalMerger::keyFolderDirId(const ChangeEvent& e) {
  return folderDirId(e.isFolder ? withoutTrailingSlash(e.filePath) : dbforms::parentPath(e.filePath));
}

// Runs renames and moves with Set::Standard; a de-duplicating caller has to call mergeRenames or
// mergeMoves itself.
bool ChangeJournalMerger::mergeStandard(int updateType, const std::vector<ChangeEvent>& events) {
  switch (updateType) {
    case kCdpCreation: return mergeCreations(events);
    case kCdpRename: return mergeRenames(events, Set::Standard);
    case kCdpParentRename: return mergeMoves(events, Set::Standard);
    case kCdpContentModified: return mergeContentChanges(events);
    case kCdpDelete: return mergeDeletions(events);
    default: return false;
  }
}

bool ChangeJournalMerger::mergeCreations(const std::vector<ChangeEvent>& events) {
  bool result = false;
  for (const ChangeEvent& e : events) {
    if (stopped()) break;
    if (e.isFolder || !usable(e)) continue;
    // The writer takes lists, but one record is passed at a time so that the stop flag is tested
    // between files.
    const std::vector<EnumeratedRecord> one{{e.filePath, fileDate(e.lmd), e.fileSize, e.isExcluded}};
    result = ctx_.accountType == 0 ? writer_.insertEnumeratedRecordsForComputer(one, ctx_.mpcName)
                                   : writer_.insertEnumeratedRecords(one);
  }
  return result;
}

bool ChangeJournalMerger::mergeContentChanges(const std::vector<ChangeEvent>& events) {
  bool result = false;
  for (const ChangeEvent& e : events) {
    if (stopped()) break;
    if (e.isFolder || !usable(e)) continue;
    auto dir = keyFolderDirId(e);
    if (!dir) continue;
    // Empties the checksum and sets BACKUP_STATUS to 1, as a standard move does, but leaves
    // CONSIDERED and EXCLUDED untouched.
    result = db_.handle().executeUpdate(
        kContentChanged, SqlArguments{SqlValue(""), SqlValue(1), SqlValue(fileDate(e.lmd)), SqlValue(e.fileSize),
                          SqlValue(dbforms::fileName(e.filePath)), SqlValue(*dir), SqlValue(ctx_.backupSet)});
  }
  return result;
}

bool ChangeJournalMerger::moveFileRow(std::int64_t oldDir, const std::string& oldName, std::int64_t newDir,
                                      const std::string& newName, int excluded, Set set, bool resetConsidered) {
  // Without this, a file that stays where it is would still be marked for backup and, in the
  // standard set, lose its checksum.
  if (oldDir == newDir && oldName == newName) return true;
  DatabaseHandle& h = db_.handle();
  // Both SQL texts take their placeholders in this order, new place before old, so one list serves
  // either text and the second try.
  const SqlArguments args{SqlValue(resetConsidered), SqlValue(newDir),   SqlValue(newName),
                          SqlValue(excluded),        SqlValue(oldDir),   SqlValue(oldName),
                          SqlValue(ctx_.backupSet)};
  const char* sql = set == Set::Standard ? kMoveFileStandard : kMoveFileDedup;
  if (h.executeUpdate(sql, args)) return true;
  // Only a name clash may go on to the delete; after another error the target's row must stay.
  // Renaming 'a.txt' to an existing 'b.txt' fails first, then the row of 'b.txt' goes and the same
  // update runs again.
  if (h.lastErrorCode() != kConstraint) return false;
  // The target already has a row of that name: the file that arrived
  // replaces it, so that row goes and the moved row takes the name.
  if (!h.executeUpdate(kDeleteFileRow, SqlArguments{SqlValue(newName), SqlValue(newDir), SqlValue(ctx_.backupSet)})) return false;
  return h.executeUpdate(sql, args);
}

bool ChangeJournalMerger::moveFolderRows(std::int64_t oldDir, std::int64_t newDir, Set set, bool resetConsidered) {
  // This test protects the rows: with equal ids the clash delete below would match the folder
  // against itself and remove all its files.
  if (oldDir == newDir) return true;
  DatabaseHandle& h = db_.handle();
  // A folder moved onto a path whose rows are still known replaces them.
  h.executeUpdate(kDeleteClashingRows,
                  SqlArguments{SqlValue(newDir), SqlValue(ctx_.backupSet), SqlValue(oldDir), SqlValue(ctx_.backupSet)});
  // One statement moves all the rows, so a single name clash would fail it as a whole. That is why
  // clashes are cleared beforehand rather than after an error, as moveFileRow does.
  return h.executeUpdate(set == Set::Standard ? kMoveFolderRowsStandard : kMoveFolderRowsDedup,
                         {SqlValue(resetConsidered), SqlValue(newDir), SqlValue(oldDir), SqlValue(ctx_.backupSet)});
}

bool ChangeJournalMerger::moveSubFolders(const std::string& from, const std::string& to, Set set) {
  const dbforms::NameRange range = dbforms::folderSubtreeRange(from);
  const std::string self = dbforms::folderName(from);
  // Collected first: the folder rows inserted below may fall in the range.
  std::map<std::string, std::int64_t> below;
  {
    ResultSet rs = db_.handle().executeQuery(kFoldersBelow, SqlArguments{SqlValue(range.low), SqlValue(range.high), SqlValue(self)});
    while (rs.next()) below.emplace(dbforms::trimFirstLastCharacters(rs.text(1)), rs.int64(0));
  }
  const std::string prefix = from + "/";
  bool result = false;
  for (const auto& [name, oldDir] : below) {
    if (stopped()) break;
    // The substr below relies on this prefix. The slash at its end keeps "/ab" from passing as a
    // child of "/a".
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // Moving "/a" to "/x", the row "/a/b/c/" leaves "b/c/" after the prefix, giving "/x/b/c/" and,
    // stripped, "/x/b/c".
    const std::string target = withoutTrailingSlash(to + "/" + name.substr(prefix.size()));
    auto newDir = folderDirId(target);
    if (!newDir) continue;
    // Rows below get CONSIDERED 0 whichever merge called, although mergeMoves keeps the value for
    // the folder's own rows.
    result = moveFolderRows(oldDir, *newDir, set, true);
  }
  return result;
}

bool ChangeJournalMerger::mergeRenames(const std::vector<ChangeEvent>& events, Set set) {
  bool result = false;
  for (const ChangeEvent& e : events) {
    if (stopped()) break;
    if (!usable(e) || e.newPath.size() < 2 || e.newPath[0] != '/') continue;
    auto oldDir = keyFolderDirId(e);
    if (!oldDir) continue;
    if (!e.isFolder) {
      // A file rename stays in its folder, so the old DIRID is passed twice and only the last
      // component of newPath counts: "/a/x.txt" to "/a/y.txt" turns 'x.txt' into 'y.txt'.
      result = moveFileRow(*oldDir, dbforms::fileName(e.filePath), *oldDir, dbforms::fileName(e.newPath),
                           e.isExcluded, set, false);
      continue;
    }
    const std::string from = withoutTrailingSlash(e.filePath);
    const std::string to = withoutTrailingSlash(e.newPath);
    auto newDir = folderDirId(to);
    if (!newDir) continue;
    result = moveFolderRows(*oldDir, *newDir, set, true);
    // False can simply mean that no folder lies below, so only true may replace the outcome of the
    // folder's own rows.
    if (const bool sub = moveSubFolders(from, to, set); sub) result = sub;
  }
  return result;
}

bool ChangeJournalMerger::mergeMoves(const std::vector<ChangeEvent>& events, Set set) {
  bool result = false;
  for (const ChangeEvent& e : events) {
    if (stopped()) break;
    if (!usable(e) || e.newPath.size() < 2 || e.newPath[0] != '/') continue;
    auto oldDir = keyFolderDirId(e);
    if (!oldDir) continue;
    // The folder that will hold the rows: the moved folder under its new path, or the new parent
    // of a file. For "/b/y.txt" that is "/b".
    const std::string target = e.isFolder ? withoutTrailingSlash(e.newPath) : dbforms::parentPath(e.newPath);
    auto newDir = folderDirId(target);
    if (!newDir) continue;
    if (!e.isFolder) {
      // A new last component too (moved and renamed at once): the row moves
      // and takes the new name.
      result = moveFileRow(*oldDir, dbforms::fileName(e.filePath), *newDir, dbforms::fileName(e.newPath),
                           e.isExcluded, set, true);
      continue;
    }
    // A folder moved (renamed or not) takes its own rows and those below it.
    result = moveFolderRows(*oldDir, *newDir, set, false);
    if (const bool sub = moveSubFolders(withoutTrailingSlash(e.filePath), target, set); sub) result = sub;
  }
  return result;
}

bool ChangeJournalMerger::mergeDeletions(const std::vector<ChangeEvent>& events) {
  bool result = false;
  for (const ChangeEvent& e : events) {
    if (stopped()) break;
    if (!usable(e)) continue;
    if (e.isFolder) {
      // The range covers the folder and what lies below it, so one call is enough. No DIRID is
      // looked up, and so no folder row is inserted on this path.
      result = db_.deleteFilesInFolderTree(dbforms::folderSubtreeRange(withoutTrailingSlash(e.filePath)),
                                           ctx_.backupSet);
      continue;
    }
    auto dir = keyFolderDirId(e);
    if (!dir) continue;
    // The same file name may occur in other folders and backup sets, so all three values are
    // needed to pick the row.
    result = db_.handle().executeUpdate(
        kDeleteFileRow, SqlArguments{SqlValue(dbforms::fileName(e.filePath)), SqlValue(*dir), SqlValue(ctx_.backupSet)});
  }
  return result;
}

}  // namespace tarsel
