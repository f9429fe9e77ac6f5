#pragma once
// The records that go in and out of the backup database, typed. Each field
// names the member of the system's record dictionaries it stands for.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarsel {

// One file found by an enumeration ("filePath", "LMD", "fileSize", "isExcluded").
struct EnumeratedRecord {
  std::string filePath;
  std::string lmd;  // "MM-dd-yyyy HH:mm:ss"
  std::int64_t fileSize = 0;
  int isExcluded = 0;
};

// One entry of the backed-up-candidates page (keyed by "FILE_PATH").
struct BackedUpFileEntry {
  std::string filePath;           // FILE_PATH
  std::string lmd;                // CHECKSUM_FILELMD
  std::int64_t fileSize = 0;      // FILE_SIZE
  std::string checksum;           // CHECKSUM_VALUE
  std::string fileSeekId;         // CHECKSUM_FILESEEKID
  std::string folderSeekId;       // CHECKSUM_FOLDERSEEKID
  std::string fullPathSeekId;     // CHECKSUM_FULLPATHSEEKID
};

struct BackedUpFilesPage {
  std::map<std::string, BackedUpFileEntry> files;  // full path -> entry
  std::optional<std::uint64_t> rowId;              // ROW_ID: last row read
  std::optional<std::uint64_t> totalFileSize;      // TOTAL_FILE_SIZE: present when not 0
};

// "FILE_PATH" and "FILE_SIZE" of one file.
struct FilePathAndSize {
  std::string filePath;
  std::int64_t fileSize = 0;
};

struct EnumeratedFilesPage {
  std::vector<FilePathAndSize> allFiles;        // AllFiles (present when not empty)
  std::optional<std::uint64_t> rowId;           // ROW_ID
  std::optional<std::uint64_t> totalFileSize;   // TOTAL_FILE_SIZE
};

// "FILE_PATH" (as passed in) and "BACKUP_STATUS" of a row found for a missing path.
struct MissingPathStatus {
  std::string filePath;
  int backupStatus = 0;
};

// "fileCount" and "fileSize".
struct FileCountAndSize {
  std::int64_t fileCount = 0;
  std::int64_t fileSize = 0;
};

}  // namespace tarsel
