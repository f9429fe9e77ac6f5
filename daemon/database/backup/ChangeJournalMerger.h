#pragma once
// ChangeJournalMerger: applies change events of continuous protection to the
// file rows of the main database, inside the transaction of the caller's
// block. Two sets of merges:
//   standard        a renamed or moved file loses its checksum and is to be
//                   backed up again (the journal and the direct merge);
//   de-duplicating  the checksum stays and every renamed or moved row is
//                   flagged for continuous protection (CDP_CONSIDERED 1),
//                   so that only its seek ids are refreshed.
// Each merge walks its events in order, tests the stop flag before each, and
// reports the outcome of the last statement that ran (false when none ran).
//
// Folder rows are never deleted: rows of moved folders stay, and folders
// inserted to place a row stay too. Folder subtrees are selected as byte
// ranges of NAME, so "%" and "_" in a path mean themselves.
//
// A merger lives for one block; its folder memo (path -> DIRID) lasts as long.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/ChangeJournalRecords.h"

namespace tarsel {

class ChangeJournalMerger {
 public:
  enum class Set { Standard, Dedup };

  ChangeJournalMerger(BackupDatabase& db, BackupRecordWriterContext context);

  // The standard merge of one update type on the whole list; a code outside
  // 0..4 merges nothing (false).
  bool mergeStandard(int updateType, const std::vector<ChangeEvent>& events);

  bool mergeCreations(const std::vector<ChangeEvent>& events);
  bool mergeContentChanges(const std::vector<ChangeEvent>& events);
  bool mergeRenames(const std::vector<ChangeEvent>& events, Set set);
  bool mergeMoves(const std::vector<ChangeEvent>& events, Set set);
  bool mergeDeletions(const std::vector<ChangeEvent>& events);

 private:
  bool stopped() const { return ctx_.stop && ctx_.stop->load(); }
  bool usable(const ChangeEvent& e) const;
  // DIRID of a folder path: memo, lookup, or insert (with ancestors) and lookup.
  std::optional<std::int64_t> folderDirId(const std::string& folderPath);
  std::optional<std::int64_t> keyFolderDirId(const ChangeEvent& e);
  // Moves (and/or renames) one file row. When a row already bears the new
  // name in the target folder, that row goes and the moved row takes its
  // place: one row of the new name remains, holding the moved file's state.
  bool moveFileRow(std::int64_t oldDir, const std::string& oldName, std::int64_t newDir, const std::string& newName,
                   int excluded, Set set, bool resetConsidered);
  // Moves the file rows directly in a folder to another folder; rows of the
  // same names already in the target folder go first.
  bool moveFolderRows(std::int64_t oldDir, std::int64_t newDir, Set set, bool resetConsidered);
  // Moves the file rows of every folder strictly below `from` to the same
  // place below `to`.
  bool moveSubFolders(const std::string& from, const std::string& to, Set set);

  BackupDatabase& db_;
  BackupRecordWriterContext ctx_;
  BackupRecordWriter writer_;
  std::unordered_map<std::string, std::int64_t> dirIds_;
};

}  // namespace tarsel
