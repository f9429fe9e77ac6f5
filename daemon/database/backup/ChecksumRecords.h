#pragma once
// The checksum records that cross the backup database's interface, typed.
// Each field names the member of the system's record dictionaries it stands for.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarsel {

// One file's checksum data from the checksum passes and the backup flows.
struct ChecksumRecord {
  std::string fileName;          // CHECKSUM_FILENAME: absolute path
  std::string checksum;          // CHECKSUM_VALUE ("NA" when the engine gave none)
  std::string lmd;               // CHECKSUM_FILELMD: "MM-dd-yyyy HH:mm:ss"
  std::int64_t fileSize = 0;     // CHECKSUM_FILESIZE
  std::string fileSeekId;        // CHECKSUM_FILESEEKID
  std::string folderSeekId;      // CHECKSUM_FOLDERSEEKID
  std::string fullPathSeekId;    // CHECKSUM_FULLPATHSEEKID
  int backupStatus = 1;          // BACKUP_STATUS
  int considered = 0;            // CONSIDERED
  int cdpConsidered = 0;         // CDP_CONSIDERED
  int linkConsidered = 0;        // LINK_CONSIDERED
  int isExcluded = 0;            // IS_EXCLUDED
  bool isFound = false;          // IS_FOUND: set by the same-file search
};

// One file the same-file search asks about: its absolute path and what the
// walk read of it (size in bytes, date as "MM-dd-yyyy HH:mm:ss").
struct SameFileCandidate {
  std::string path;
  std::int64_t size = 0;
  std::string lmd;
};

// "matchingRecords" and "notMatchingRecords" of the same-file search.
struct SameFileSearchResult {
  std::vector<ChecksumRecord> matchingRecords;
  std::vector<std::string> notMatchingRecords;  // absolute paths that found no row
};

// One entry of the considered-files page.
struct ConsideredFileEntry {
  std::string filePath;          // FILE_PATH
  std::string lmd;               // CHECKSUM_FILELMD
  std::int64_t fileSize = 0;     // FILE_SIZE
  std::string checksum;          // CHECKSUM_VALUE
  int backupStatus = 0;          // BACKUP_STATUS
  std::string fileSeekId;        // CHECKSUM_FILESEEKID
  std::string folderSeekId;      // CHECKSUM_FOLDERSEEKID
  std::string fullPathSeekId;    // CHECKSUM_FULLPATHSEEKID
};

struct ConsideredFilesPage {
  std::vector<ConsideredFileEntry> allFiles;        // AllFiles: BACKUP_STATUS not 0
  std::vector<ConsideredFileEntry> syncFiles;       // SYNC_TOTAL_FILE_COUNT: BACKUP_STATUS 0
  std::uint64_t rowId = 0;                          // ROW_ID: largest row id read, else the offset
  std::optional<std::uint64_t> totalFileSize;       // TOTAL_FILE_SIZE: present when not 0
};

// One file handed out by the checksum fetches.
struct FileRecord {
  std::string filePath;          // FILE_PATH
  std::string checksum;          // CHECKSUM_VALUE
  std::string lmd;               // CHECKSUM_FILELMD
  std::int64_t fileSize = 0;     // FILE_SIZE
  std::string fileSeekId;        // CHECKSUM_FILESEEKID
  std::string folderSeekId;      // CHECKSUM_FOLDERSEEKID ("NA" when the folder has none)
  std::string fullPathSeekId;    // CHECKSUM_FULLPATHSEEKID
};

// A page of the checksum calculation: full paths in row-id order and the row
// id of the last row read (absent when the page is empty).
struct ChecksumPage {
  std::vector<std::string> paths;
  std::optional<std::uint64_t> lastRowId;
};

// The comparison page: full path -> "'name':'folder/':size:lmd".
struct ComparisonPage {
  std::map<std::string, std::string> keys;
  std::optional<std::uint64_t> lastRowId;
};

}  // namespace tarsel
