#pragma once
// The records and batches that the de-duplicating backup reads from the
// backup database to build its backup and link lists. Each field names the
// member of the system's record dictionaries it stands for.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarsel {

// One file of a batch ("FILE_PATH", "CHECKSUM_FILELMD", ...).
struct MasterRecord {
  std::string filePath;        // FILE_PATH
  std::string lmd;             // CHECKSUM_FILELMD
  std::int64_t fileSize = 0;   // FILE_SIZE
  std::string checksum;        // CHECKSUM_VALUE
  std::string fileSeekId;      // CHECKSUM_FILESEEKID
  std::string folderSeekId;    // CHECKSUM_FOLDERSEEKID ("NA" for a folder without one)
  std::string fullPathSeekId;  // CHECKSUM_FULLPATHSEEKID
  int backupStatus = 0;        // BACKUP_STATUS
};

// Rows already on the server found by the sync check.
struct SyncCheckBatch {
  std::vector<std::uint64_t> rowIds;   // Dedup_Sync_Row_Ids, ascending
  std::optional<std::uint64_t> rowId;  // ROW_ID
};

struct MasterBatch {
  std::int64_t totalFileCount = 0;                                  // TOTAL_FILE_COUNT
  std::map<std::string, MasterRecord> uniqueRecords;                // uniqueRecords
  std::map<std::string, std::vector<MasterRecord>> duplicateRecords;  // duplicaterecords
  std::vector<MasterRecord> recordsWithNAChecksum;                  // recordsWithNAChecksum
  std::vector<MasterRecord> syncRecords;                            // SYNC_TOTAL_FILE_COUNT
  std::optional<std::uint64_t> rowId;                               // ROW_ID
  std::optional<std::uint64_t> totalFileSize;                       // TOTAL_FILE_SIZE (when not 0)
};

// Pending and missed batches: every record under its checksum.
struct PendingBatch {
  std::int64_t totalFileCount = 0;
  std::map<std::string, std::vector<MasterRecord>> duplicateRecords;
  std::optional<std::uint64_t> rowId;
  std::optional<std::uint64_t> totalFileSize;
};

struct LinkChecksumBatch {
  std::vector<std::string> checksums;  // duplicaterecords ("NA" left out)
  std::int64_t totalFileCount = 0;
  std::optional<std::uint64_t> rowId;
};

// The backed-up copy a checksum links to (a row of mvchecksum).
struct LinkTarget {
  std::string filePath;  // DIR_NAME and FILE_NAME without their quotes, joined
  std::string checksum;
  std::int64_t version = 0;
  int backupStatus = 0;
};

struct ChecksumTableMatch {
  std::vector<std::string> nonBackedUp;       // checksumTableNonBackedUpFiles
  std::map<std::string, LinkTarget> backedUp;  // checksumTableBackedUpFiles
};

// One backed-up file reported after its upload.
struct PostBackupRecord {
  std::string filePath;        // FILE_PATH
  std::int64_t version = 0;    // VERSION
  std::string checksum;        // CHECKSUM or CHECKSUM_VALUE
  std::string fullPathSeekId;  // FULLPATH_SEEKID
};

struct HashValuePage {
  std::vector<std::string> hashValues;  // HASH_VALUES
  std::uint64_t rowId = 0;              // ROW_ID
};

struct SingleRecords {
  std::vector<MasterRecord> records;           // FILE_Records
  std::optional<std::uint64_t> totalFileSize;  // TOTAL_FILE_SIZE
};

}  // namespace tarsel
