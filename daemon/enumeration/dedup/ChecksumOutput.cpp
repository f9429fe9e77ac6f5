/*
 * Turns checksum runs into text and back. A numbered set of file names goes into the option list
 * together with the limits or the no-checksum switch, the input list is joined from paths, and
 * each line that comes back is split into a record. Modification times become local date text
 * through lmdText, or through LocalDateTexts, which works out the same text itself and keeps the
 * zone offset and last result between calls. That kept state makes the object unfit for sharing
 * between threads.
 */
#include "daemon/enumeration/dedup/ChecksumOutput.h"

#include <charconv>
#include <ctime>

#include "foundation/engine/EngineCommand.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

// The run number ties the three files together: folder "/w/" and run 7 give "/w/input_7.txt",
// "/w/OutData_7.txt" and "/w/ErrorData_7.txt".
ChecksumRunFiles ChecksumRunFiles::of(const std::string& folder, std::uint64_t run) {
  const std::string n = std::to_string(run);
  return {folder + "input_" + n + ".txt", folder + "OutData_" + n + ".txt", folder + "ErrorData_" + n + ".txt"};
}

std::vector<std::string> checksumRunOptions(bool withChecksum, const std::string& serverRoot,
                                            const ChecksumRunFiles& files, const std::string& proxyArgument) {
  using E = EngineOption;
  EngineCommand c;
  c.add(E::CreateChecksums);
  if (withChecksum) c.add(E::LowerLimit, "1048576").add(E::SizeLimit, "4294967295");
  else c.add(E::NoChecksum);
  c.add(E::ServerRoot, serverRoot).add(E::FilesFrom, files.input);
  c.add(E::OutputFile, files.output).add(E::ErrorFile, files.error);
  return std::move(c.add(proxyArgument).add(E::XmlOutput)).arguments();
}

// The line feed is the sole separator, so a path that holds one cannot be told from two paths.
std::string checksumListText(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) text += '\n';
    text += paths[i];
  }
  return text;
}

// The line "/a:b:NA$1700000000$0042$1$2$3" gives the name "/a:b", the checksum "NA" and the size
// 42. Without a colon the kind stays at its default, NoPath.
ChecksumLine parseChecksumLine(std::string_view line) {
  ChecksumLine out;
  const std::size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return out;
  std::string_view fields = line.substr(colon + 1);
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dollar = fields.find('$');
    // On the last field `dollar` is npos and substr takes the rest. Empty fields are kept, so
    // positions never shift.
    parts.push_back(fields.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    fields.remove_prefix(dollar + 1);
  }
  // Fields beyond the sixth are ignored; with fewer, the record stays at its defaults.
  if (parts.size() < 6) {
    out.kind = ChecksumLine::Kind::TooFewFields;
    return out;
  }
  out.kind = ChecksumLine::Kind::Record;
  ChecksumRecord& r = out.record;
  r.fileName = std::string(line.substr(0, colon));
  r.checksum = std::string(parts[0]);
  r.lmd = MVUtility::convertDateFormatToGMT(parts[1]);
  const std::string size = MVUtility::removePrefixedZeroesFromString(parts[2]);
  // from_chars leaves the value alone when there are no digits or the number overflows, so such a
  // size is recorded as 0.
  std::int64_t bytes = 0;
  std::from_chars(size.data(), size.data() + size.size(), bytes);
  r.fileSize = bytes;
  r.fileSeekId = std::string(parts[3]);
  r.folderSeekId = std::string(parts[4]);
  r.fullPathSeekId = std::string(parts[5]);
  r.backupStatus = 1;
  return out;
}

std::string lmdText(std::int64_t seconds) { return MVUtility::convertDateFormatToGMT(std::to_string(seconds)); }

namespace {

// The local offset of `t` from UTC, seconds east.
long offsetAt(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// Two digits of `v` (0..99) at `out`.
void twoDigits(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

// The returned reference is to text_, which the next call with another time overwrites; copy it to
// keep it.
const std::string& LocalDateTexts::of(std::int64_t seconds) {
  if (known_ && seconds == seconds_) return text_;
  known_ = true;
  seconds_ = seconds;
  // The years 1843 to 2096: times lmdText carries exactly (it goes through
  // a double count of nanoseconds, exact while it fits in 53 bits); beyond
  // them its own rounding is kept.
  constexpr std::int64_t kFirst = -4000000000;
  constexpr std::int64_t kLast = 4000000000;
  if (seconds < kFirst || seconds > kLast) {
    text_ = lmdText(seconds);
    return text_;
  }
  // Division rounds down for negative times too: -1 gives quarter -1, which covers -900 to -1,
  // where plain division would give 0.
  const std::int64_t quarter = seconds >= 0 ? seconds / 900 : -((-seconds + 899) / 900);
  if (!haveOffset_ || quarter != quarter_) {
    const std::int64_t start = quarter * 900;
    const long first = offsetAt(static_cast<std::time_t>(start));
    const long last = offsetAt(static_cast<std::time_t>(start + 899));
    if (first != last) {  // the offset changes inside this quarter hour
      // Dropping the kept offset makes the next new time ask the zone again.
      haveOffset_ = false;
      text_ = lmdText(seconds);
      return text_;
    }
    haveOffset_ = true;
    quarter_ = quarter;
    offset_ = first;
  }
  // The civil date of the local time (days since 1970 to year, month, day).
  const std::int64_t local = seconds + offset_;
  // Rounded down as above, so that inDay stays within 0 to 86399: a local time of -1 is day -1,
  // 23:59:59.
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const std::int64_t inDay = local - days * 86400;
  // Days are now counted from 1 March of year 0, which puts the leap day at the end of a year. Day
  // 0 (1970-01-01) becomes 719468: era 4, day 135080 of the era, year 369, day 306 of that year.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0. Day 306 gives mp 10, hence day 1 and month 1; January and
  // February belong to the next calendar year, so 369 + 1600 + 1 = 1970.
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const auto year = static_cast<unsigned>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  // "MM-dd-yyyy HH:mm:ss"
  char out[19];
  twoDigits(out, month);
  out[2] = '-';
  twoDigits(out + 3, day);
  out[5] = '-';
  twoDigits(out + 6, year / 100);
  twoDigits(out + 8, year % 100);
  out[10] = ' ';
  twoDigits(out + 11, static_cast<unsigned>(inDay / 3600));
  out[13] = ':';
  twoDigits(out + 14, static_cast<unsigned>(inDay / 60 % 60));
  out[16] = ':';
  twoDigits(out + 17, static_cast<unsigned>(inDay % 60));
  text_.assign(out, sizeof out);
  return text_;
}

}  // namespace tarsel
