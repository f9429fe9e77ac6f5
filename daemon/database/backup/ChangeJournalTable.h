#pragma once
// ChangeJournalTable: the statements on cdp_temp, the journal of changes that
// continuous protection records while a backup or an enumeration of the
// profile runs. A view over a handle of the journal database that a
// DatabaseQueue block lends it; it lives no longer than that block.
//
// Keys: a file is journalled under "'<path>'", a folder under "'<path>/'";
// a path holds at most one pending change, the latest event's.

#include <atomic>
#include <string>
#include <vector>

#include "daemon/database/backup/ChangeJournalRecords.h"
#include "daemon/database/sqlite/DatabaseHandle.h"

namespace tarsel {

class ChangeJournalTable {
 public:
  ChangeJournalTable(DatabaseHandle& db, std::string backupSet) : db_(db), backupSet_(std::move(backupSet)) {}

  // The journal key of a path: "'<path>/'" for a folder, "'<path>'" for a file.
  static std::string keyFor(const std::string& path, bool isFolder);

  // Journals one event; a later event for a path replaces the earlier one.
  // A creation or content change of a folder journals nothing and reports
  // true; an event without a type or with an unknown type text journals
  // nothing and reports false.
  bool write(const ChangeEvent& event);
  // Journals the events in order, testing `stop` before each; the outcome of
  // the last write.
  bool writeAll(const std::vector<ChangeEvent>& events, const std::atomic<bool>& stop);
  std::vector<JournalRecord> read(int updateType);
  // Every row of the type (whatever was journalled when).
  bool removeType(int updateType);
  // Only the rows that still hold what the merged events say: a path
  // journalled again after the batch was read (other type, new name, date or
  // size) keeps its row.
  bool removeMerged(int updateType, const std::vector<ChangeEvent>& merged);
  // Drops and re-creates the table (every profile's rows).
  bool removeAll();

 private:
  bool insertOrUpdate(const std::string& key, const std::string& lmd, const SqlValue& size, int code,
                      const std::string& updatedName, bool renameForm);

  DatabaseHandle& db_;
  std::string backupSet_;
};

}  // namespace tarsel
