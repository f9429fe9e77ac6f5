#pragma once
// DetailsLogFile: the writes into an operation's details log (a plain text
// file per operation, one per day for continuous backups) and its companion
// error file.
//
// - writeDataAtTheOffSet: text is appended, or, for a later continuous-backup
//   session of the day, inserted at a byte offset that then moves past it
//   (the file is rewritten through a temporary file and a rename).
// - removeSuccessLines: deletes every line that holds "File: <name> File size:"
//   for one of the names, matched as plain text; one pass over the file with a
//   hash set, rewritten through a temporary file and a rename.
//
// Not thread-safe: the logs controller serialises its calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class DetailsLogFile {
 public:
  // Nothing for an empty text. A missing file is created holding the text.
  static Status writeDataAtTheOffSet(const ProfileFiles& files, const std::string& path, std::string_view text,
                                     bool insertInMid, std::uint64_t& offset);
  // The text without the success lines of the names (the names' order and
  // repeats do not matter).
  static std::string withoutSuccessLines(std::string_view text, const std::vector<std::string>& names);
  // Streams the file open at `from` into `to` without the success lines of
  // the names. Answers the bytes removed in front of `offset` and in all.
  struct Removed {
    std::uint64_t beforeOffset = 0;
    std::uint64_t total = 0;
  };
  static Result<Removed> copyWithoutSuccessLines(int from, int to, const std::vector<std::string>& names,
                                                 std::uint64_t offset = 0);
  // Rewrites the file (temporary file, rename) when it holds such lines.
  // `offset` (may be null): the insert offset of the file, kept between the
  // same two texts.
  static Status removeSuccessLines(const ProfileFiles& files, const std::string& path,
                                   const std::vector<std::string>& names, std::uint64_t* offset = nullptr);
};

}  // namespace tarsel
