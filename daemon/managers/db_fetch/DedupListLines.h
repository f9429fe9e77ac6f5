#pragma once
// The lines of the engine lists of a de-duplicating backup, and the choice
// of the list a file goes to.
//
//  - Upload line: "path:checksum$mtime$size$fileSeek$folderSeek$fullSeek",
//    the modification time in whole seconds since 1970 and the size in plain
//    digits, both left-padded with "0" to 20 characters. No character of the
//    path is escaped (the engine splits at the last ":").
//  - Link line: the upload line, the separator "27α/ß20" (no "$" before it),
//    then "target$version$repoNumber$fromRepo": the target path ("NA" when it
//    holds a ":"), the target's version ("1" without a target), its
//    repository number ("NA" without one) and "1" when it came from the
//    repository database, else "0".
//  - List choice: of four lists, each with a byte sum and an open flag, the
//    open one with the smallest sum, list 1 first on a tie.
//
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/database/dedup/DedupBatchRecords.h"

namespace tarsel::dedup_lines {

// '2', '7', U+03B1, '/', U+00DF, '2', '0': 9 bytes of UTF-8.
inline constexpr std::string_view kLinkSeparator = "27\xCE\xB1/\xC3\x9F" "20";

// "MM-dd-yyyy HH:mm:ss" in local time -> seconds since 1970; none for a text
// that is empty or not such a time.
std::optional<std::int64_t> convertDateFormatToUnix(std::string_view text);
// Plain digits, left-padded with "0" to 20 characters (longer numbers unchanged).
std::string zeroFilled(std::uint64_t value);
std::string zeroFilledText(std::string_view digits);

std::string uploadLine(const MasterRecord& record);

struct LinkTargetInfo {
  std::string filePath;
  std::int64_t version = 0;
  std::optional<std::string> repoNumber;  // only for targets of the repository database
};
// `targetPathWithoutTarget`: the record's own target path when no target is known.
std::string linkLine(const MasterRecord& record, const std::optional<LinkTargetInfo>& target,
                     const std::string& targetPathWithoutTarget = {});

// The list (0..3) for the next entry, or -1 when every list is closed.
int chooseList(const std::array<std::uint64_t, 4>& sizes, const std::array<bool, 4>& open);

}  // namespace tarsel::dedup_lines
