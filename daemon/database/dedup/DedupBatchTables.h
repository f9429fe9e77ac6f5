#pragma once
// DedupBatchTables: the typed data access of a de-duplicating backup's
// batches on one main backup database: the file rows handed out in row-id
// batches (master, pending, missed, link checksums), the files of a list of
// checksums, the link marks, and the checksum table (mvchecksum) that names
// the backed-up copy each checksum links to.
//
// One method per statement; every statement is prepared once per connection
// (the handle's statement cache) and every value is bound. Lists of
// checksums, seek ids and row ids are bound through temporary tables of the
// connection (`load…`), never written into the statement text; a method
// named "…Loaded…" reads the list loaded last on the same connection.
//
// A view over a DatabaseHandle that a DatabaseQueue block lends it; it lives
// no longer than that block. Failures come back as false, nullopt or empty
// results; the handle's lastErrorCode()/lastErrorMessage()/hadError() tell why.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/database/dedup/DedupBatchRecords.h"
#include "daemon/database/sqlite/DatabaseHandle.h"

namespace tarsel {

class DedupBatchTables {
 public:
  explicit DedupBatchTables(DatabaseHandle& db) : db_(db) {}
  DatabaseHandle& handle() { return db_; }

  // One file row of a batch and its row id.
  struct BatchRow {
    MasterRecord record;
    std::uint64_t rowId = 0;
  };
  // A checksum (of a file row or of the checksum table) and its row id.
  struct ChecksumRow {
    std::string checksum;
    std::uint64_t rowId = 0;
  };
  // What a master batch reads beyond "of the set, not excluded, with a checksum".
  enum class MasterFilter {
    Any,            // every such file
    ChangedForCdp,  // only files continuous protection flagged
    ToBackUp,       // only files still to be backed up (status 1)
  };

  // --- lists bound through temporary tables (replace the previous list) -------
  bool loadChecksums(const std::vector<std::string>& checksums);
  bool loadSeekIds(const std::vector<std::string>& fullPathSeekIds);
  bool loadRowIds(const std::vector<std::uint64_t>& rowIds);

  // --- sync check against the account's server file list ----------------------
  // The row ids (ascending, above `afterRowId`, at most `limit`) of the set's
  // files not yet handed out whose checksum and full-path seek id the server
  // list at `accountDatabasePath` holds. The path is bound to the ATTACH; the
  // list is detached again before the call returns. `yield1000` runs after
  // every 1000 rows. nullopt when the list could not be attached.
  std::optional<std::vector<std::uint64_t>> rowIdsOnServer(const std::string& accountDatabasePath,
                                                           std::string_view backupSet, std::uint64_t afterRowId,
                                                           std::int64_t limit,
                                                           const std::function<void()>& yield1000);
  // BACKUP_STATUS 0 and CONSIDERED 1 for the loaded row ids of the set.
  bool markLoadedRowIdsBackedUp(std::string_view backupSet);

  // --- row-id batches (ascending row id, above `afterRowId`) -------------------
  std::vector<BatchRow> masterRows(MasterFilter filter, std::string_view backupSet, std::uint64_t afterRowId,
                                   std::int64_t limit);
  // Files still to be backed up and not yet linked; with `upToRowId` only up
  // to that row id (a missed batch).
  std::vector<BatchRow> pendingRows(bool changedForCdpOnly, std::string_view backupSet, std::uint64_t afterRowId,
                                    std::optional<std::uint64_t> upToRowId, std::int64_t limit);
  // The checksums of every set's files still to be backed up, not yet linked
  // and not excluded.
  std::vector<ChecksumRow> linkChecksumRows(bool changedForCdpOnly, std::uint64_t afterRowId,
                                            std::optional<std::uint64_t> upToRowId, std::int64_t limit);

  // --- files of the loaded checksums (backup status 1, not excluded) -----------
  // Every such file of the set, in row-id order.
  std::vector<MasterRecord> filesOfLoadedChecksums(std::string_view backupSet);
  // The same, only files not yet linked and within (afterRowId, upToRowId].
  std::vector<MasterRecord> unlinkedFilesOfLoadedChecksums(bool changedForCdpOnly, std::string_view backupSet,
                                                           std::uint64_t afterRowId, std::uint64_t upToRowId,
                                                           std::int64_t limit);
  // One not-yet-linked file per loaded checksum whose seek id is not loaded.
  std::vector<BatchRow> otherFilePerLoadedChecksum(bool changedForCdpOnly, std::string_view backupSet,
                                                   std::int64_t limit);
  // One file per loaded checksum.
  std::vector<BatchRow> oneFilePerLoadedChecksum(std::string_view backupSet, std::int64_t limit);

  // --- marks on the file rows ----------------------------------------------------
  bool setLinkConsideredForLoadedSeekIds(int value);
  // LINK_CONSIDERED 0 for every file still to be backed up.
  bool resetLinkConsideredOfFilesToBackUp();
  // BACKUP_STATUS -1 for the set's files of a loaded checksum and a loaded seek id.
  bool markLoadedFilesFailed(std::string_view backupSet);

  // --- checksum table -------------------------------------------------------------
  // The rows of the loaded checksums; only backed-up ones (status 0) when asked.
  std::vector<LinkTarget> checksumTableRowsOfLoadedChecksums(bool backedUpOnly);
  std::vector<std::string> loadedChecksumsInTable();
  // Records the backed-up copy of a checksum; only a row still at status 1
  // changes, so the first backed-up copy stays the link target.
  bool recordBackedUpCopy(const PostBackupRecord& record);
  // A row for a checksum that changed during the backup (kept when present).
  bool insertBackedUpChecksum(const PostBackupRecord& record);
  bool deleteAllChecksums();
  // Checksums still to be backed up, above `afterRowId`, in row-id order.
  std::vector<ChecksumRow> checksumsToBackUpPage(std::uint64_t afterRowId, std::int64_t limit);

  // The checksum table's folder and file forms of a path: "'/a/b/'" and "'c.txt'".
  static std::string checksumTableFolder(const std::string& filePath);
  static std::string checksumTableFile(const std::string& filePath);

 private:
  bool loadList(const char* create, const char* clear, const char* insert, const std::vector<SqlValue>& values);
  std::vector<BatchRow> batchRows(const std::string& sql, const SqlArguments& args);

  DatabaseHandle& db_;
};

}  // namespace tarsel
