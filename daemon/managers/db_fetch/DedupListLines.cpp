/*
 * Turns backup records into the text lines of upload and link lists and picks one of four lists
 * for an entry. An upload line joins path, checksum, time, size and seek ids, with time and size
 * passing through the zero-padding helpers; a link line starts as a finished upload line and
 * appends the target's details. Nothing is kept between calls.
 */
#include "daemon/managers/db_fetch/DedupListLines.h"

#include <cctype>
#include <ctime>

namespace tarsel::dedup_lines {

std::optional<std::int64_t> convertDateFormatToUnix(std::string_view text) {
  if (text.empty() || text.size() > 40) return std::nullopt;
  const std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), "%m-%d-%Y %H:%M:%S", &tm);
  // strptime stops at the first character it cannot match, so text left over after the seconds is
  // refused here.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // -1 makes mktime work out daylight saving for that date; the zero from the initialiser would
  // claim standard time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::string zeroFilledText(std::string_view digits) {
  std::string out(digits);
  if (out.size() < 20) out.insert(0, 20 - out.size(), '0');
  return out;
}

std::string zeroFilled(std::uint64_t value) { return zeroFilledText(std::to_string(value)); }

std::string uploadLine(const MasterRecord& r) {
  const auto mtime = convertDateFormatToUnix(r.lmd);
  std::string line;
  line.reserve(r.filePath.size() + r.checksum.size() + 120);
  line += r.filePath;
  line += ':';
  line += r.checksum;
  line += '$';
  // A time that does not parse keeps its place, as an empty field.
  line += mtime ? zeroFilled(static_cast<std::uint64_t>(*mtime < 0 ? 0 : *mtime)) : zeroFilledText("");
  line += '$';
  line += zeroFilled(static_cast<std::uint64_t>(r.fileSize < 0 ? 0 : r.fileSize));
  line += '$';
  line += r.fileSeekId;
  line += '$';
  line += r.folderSeekId;
  line += '$';
  line += r.fullPathSeekId;
  return line;
}

std::string linkLine(const MasterRecord& record, const std::optional<LinkTargetInfo>& target,
                     const std::string& targetPathWithoutTarget) {
  std::string line = uploadLine(record);
  line += kLinkSeparator;
  const std::string path = target ? target->filePath : targetPathWithoutTarget;
  line += path.find(':') != std::string::npos ? std::string("NA") : path;
  line += '$';
  line += target ? std::to_string(target->version) : std::string("1");
  line += '$';
  line += target && target->repoNumber ? *target->repoNumber : std::string("NA");
  line += '$';
  line += target && target->repoNumber ? '1' : '0';
  return line;
}

int chooseList(const std::array<std::uint64_t, 4>& sizes, const std::array<bool, 4>& open) {
  // Closed lists count with their sum (0 after being written).
  const auto& s = sizes;
  // With all four open and sums 5, 3, 3, 9, list 0 fails 5 <= 3, then list 1 passes 3 <= 3 and 3
  // <= 9, so the result is 1.
  if (open[0] && s[0] <= s[1] && s[0] <= s[2] && s[0] <= s[3]) return 0;
  if (open[0] && !open[1] && !open[2] && !open[3]) return 0;
  if (open[1] && ((s[1] <= s[2] && s[1] <= s[3]) || (!open[2] && !open[3]))) return 1;
  if (open[2]) {
    if (s[2] <= s[3]) return 2;
    return open[3] ? 3 : 2;
  }
  if (open[3]) return 3;
  return -1;
}

}  // namespace tarsel::dedup_lines
