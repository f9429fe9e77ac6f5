#pragma once
// ChecksumRecordWriter: the statement loops that write what the checksum
// passes learn (checksums and seek ids) into one backup database, and the
// reads that hand files out by checksum, inside the caller's block. Every
// value is bound; lists of checksums or keys go into chunks of placeholders.
//
// A writer lives for one block on one connection; its folder memo lasts as long.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/ChecksumRecords.h"

namespace tarsel {

class ChecksumRecordWriter {
 public:
  // Which narrower update of existing rows a loop runs.
  enum class Update {
    Full,                 // checksum, date, size, seek ids, status, CDP and link flags
    SeekIds,              // the same without the checksum
    ChecksumConsidered,   // checksum, date, size, seek ids, CONSIDERED 1, status
    WriteBack,            // checksum, date, size, seek ids
  };

  // `pause`: how long the bulk insert pauses after each 500 records written,
  // given the number of records with checksum "NA" so far.
  ChecksumRecordWriter(BackupDatabase& db, BackupRecordWriterContext context);

  // Inserts the records (folder rows made as needed) or updates the rows that
  // exist. Always true; a raised stop flag ends it early.
  bool insertRecords(const std::vector<ChecksumRecord>& records, bool newLineType,
                     const std::function<Clock::Duration(std::size_t naCount)>& pause);
  // The outcome of the last folder update (true for an empty list).
  bool updateRecords(const std::vector<ChecksumRecord>& records, Update kind);

  // Same-file search on a cache copy: the rows whose folder, name, size and
  // date are those of a candidate.
  SameFileSearchResult searchSameFiles(const std::vector<SameFileCandidate>& candidates);

  ConsideredFilesPage consideredFilesPage(std::uint64_t afterRowId, bool nonSyncOnly,
                                          const std::function<void()>& yield1000);

  // --- checksum calculation pages and fetches by checksum -----------------------
  enum class PageKind { EmptyChecksum, EmptyChecksumToBackUp, ChangedForCdp };
  ChecksumPage checksumPage(PageKind kind, std::uint64_t afterRowId);
  ComparisonPage comparisonPage(std::uint64_t afterRowId);
  // checksum -> one file of it (not excluded, not yet handed out).
  std::map<std::string, FileRecord> oneFilePerChecksum(const std::vector<std::string>& checksums);
  std::vector<FileRecord> filesOfChecksums(const std::vector<std::string>& checksums);
  std::vector<FileRecord> filesOfChecksum(const std::string& checksum);
  std::vector<FileRecord> zeroByteFiles();
  std::optional<std::string> checksumOfFile(const std::string& filePath);

  // --- checksum table -----------------------------------------------------------------
  // The distinct checksums of the files still to be backed up ("" left out).
  std::vector<std::string> checksumsToBackUp();
  // One row per checksum not in the table yet; stops when the flag is raised.
  void fillChecksumTable(const std::vector<std::string>& checksums);
  std::vector<std::string> checksumTablePage(std::size_t limit);
  // Sets the handed-out mark of the checksums; the outcome of the last update.
  bool markChecksums(const std::vector<std::string>& checksums, bool considered);
  bool emptyChecksumTable();
  bool copyChecksumsToTable(const std::vector<std::string>& checksums);
  // CONSIDERED from BACKUP_STATUS (0 for files to back up, 1 for backed-up ones).
  bool considerFromBackupStatus();

 private:
  bool stopped() const { return ctx_.stop && ctx_.stop->load(); }
  std::optional<std::int64_t> folderForRecord(const ChecksumRecord& r, bool newLineType);
  // Adds the checksum table's handed-out mark and backup set to a table made
  // before they existed.
  void ensureChecksumMarks();

  BackupDatabase& db_;
  DatabaseHandle& h_;
  BackupRecordWriterContext ctx_;
  std::unordered_map<std::string, std::int64_t> dirIds_;
  bool marksChecked_ = false;
};

}  // namespace tarsel
