#pragma once
// The engine's checksum runs as text: the option list of one run and the
// record lines it writes, one per file:
//   PATH:CHECKSUM$MTIME$SIZE$FILESEEKID$FOLDERSEEKID$FULLPATHSEEKID
// The path may itself hold ":" (only the last one ends it); the checksum is
// "NA" when the engine gave none; the size may carry leading zeros.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/database/backup/ChecksumRecords.h"

namespace tarsel {

struct ChecksumRunFiles {
  std::string input;   // "<folder>input_<n>.txt"
  std::string output;  // "<folder>OutData_<n>.txt"
  std::string error;   // "<folder>ErrorData_<n>.txt"
  // `folder` ends in "/".
  static ChecksumRunFiles of(const std::string& folder, std::uint64_t run);
};

// The options of one run, in order. `withChecksum`: contents are hashed
// within the size limits; otherwise the engine gives seek ids only
// ("--no-checksum").
std::vector<std::string> checksumRunOptions(bool withChecksum, const std::string& serverRoot,
                                            const ChecksumRunFiles& files, const std::string& proxyArgument);

struct ChecksumLine {
  enum class Kind { Record, NoPath, TooFewFields };
  Kind kind = Kind::NoPath;
  ChecksumRecord record;  // the seven CHECKSUM_ members and BACKUP_STATUS 1
};

// An input list: the paths joined by "\n", no final line feed.
std::string checksumListText(const std::vector<std::string>& paths);

// One line. The date is the modification time as local "MM-dd-yyyy HH:mm:ss".
ChecksumLine parseChecksumLine(std::string_view line);

// Whole seconds since 1970 as local "MM-dd-yyyy HH:mm:ss"; "" for none.
std::string lmdText(std::int64_t seconds);

// lmdText for the files of one walk batch, text for text the same. The
// zone's offset from UTC is asked once per quarter hour of times (checked at
// both ends of it, so a change of offset inside is never missed) and the
// date is computed from it; the last text is kept, since files of one folder
// mostly share their date. Times outside the years 1843 to 2096 go through
// lmdText. One per thread; the zone is read when the object asks.
class LocalDateTexts {
 public:
  const std::string& of(std::int64_t seconds);

 private:
  bool known_ = false;
  std::int64_t seconds_ = 0;
  std::string text_;
  bool haveOffset_ = false;
  std::int64_t quarter_ = 0;  // the quarter hour (seconds / 900) whose offset is kept
  long offset_ = 0;           // seconds east of UTC
};

}  // namespace tarsel
