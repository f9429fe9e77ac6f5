/*
 * Turns a point in time and a message into the text the loggers append to their files, and
 * measures or cuts such text. Each date function first breaks the time down with localTime and
 * then formats the fields with shared helpers; the line functions take the finished date as plain
 * text. The rewrites all rest on replaceIgnoringCase, and lastUtf16Units measures each character
 * with utf16Length. Nothing here keeps state between calls.
 */
#include "foundation/logging/LogLineFormat.h"

#include <ctime>

namespace tarsel::logline {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localTime(Clock::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads that format dates at the same moment do
  // not share a result.
  localtime_r(&secs, &tm);
  return tm;
}

std::string twoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

int hour12(int h) {
  // Hours 0 and 12 both leave remainder 0 and must show as 12; hour 21 becomes 9.
  int v = h % 12;
  return v == 0 ? 12 : v;
}

std::string dateHead(const std::tm& tm) {
  // The remainders keep the indexes inside the name tables. tm_year counts from 1900, so 124
  // prints as 2024.
  return std::string(kDays[tm.tm_wday % 7]) + " " + kMonths[tm.tm_mon % 12] + " " + std::to_string(tm.tm_mday) +
         " " + std::to_string(tm.tm_year + 1900) + " ";
}

const char* amPm(const std::tm& tm) { return tm.tm_hour < 12 ? "AM" : "PM"; }

// Bytes of multi-byte UTF-8 characters pass through unchanged, and the length never changes;
// replaceIgnoringCase depends on that.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string traceDate(Clock::WallTime t) {
  std::tm tm = localTime(t);
  return dateHead(tm) + twoDigits(hour12(tm.tm_hour)) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec) +
         " " + amPm(tm);
}

std::string classTraceDate(Clock::WallTime t) {
  std::tm tm = localTime(t);
  return dateHead(tm) + std::to_string(hour12(tm.tm_hour)) + ":" + std::to_string(tm.tm_min) + ":" +
         std::to_string(tm.tm_sec) + " " + amPm(tm);
}

std::string sessionFileStamp(Clock::WallTime t) {
  std::tm tm = localTime(t);
  // tm_mon starts at 0, so March (2) becomes "03". Only the month is padded.
  return twoDigits(tm.tm_mon + 1) + "-" + std::to_string(tm.tm_mday) + "-" + std::to_string(tm.tm_year + 1900) +
         "-" + std::to_string(tm.tm_hour) + "-" + std::to_string(tm.tm_min) + "-" + std::to_string(tm.tm_sec);
}

std::string traceLine(std::string_view date, std::string_view message) {
  std::string line;
  // The 5 extra characters are " : " and " \n".
  line.reserve(date.size() + message.size() + 5);
  line.append(date).append(" : ").append(message).append(" \n");
  return line;
}

std::string sessionLine(std::string_view date, std::string_view message) {
  std::string line = "Information : ";
  line.append(date).append(" : ").append(message).append(" \n");
  return line;
}

std::string plainLine(std::string_view message) {
  std::string line(message);
  line += '\n';
  return line;
}

std::string lowercaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string replaceIgnoringCase(std::string_view text, std::string_view needle, std::string_view replacement) {
  // An empty needle would match at every position without moving forward, and the loop below would
  // never end.
  if (needle.empty() || text.size() < needle.size()) return std::string(text);
  // The search runs on lowered copies, but the pieces are cut from the original text, so
  // everything outside a match keeps its letter case.
  const std::string lowText = lowercaseAscii(text);
  const std::string lowNeedle = lowercaseAscii(needle);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (std::size_t at = lowText.find(lowNeedle); at != std::string::npos; at = lowText.find(lowNeedle, i)) {
    out.append(text.substr(i, at - i)).append(replacement);
    // Continues behind the match in the source text, so a replacement that contains the needle is
    // not searched again.
    i = at + needle.size();
  }
  out.append(text.substr(i));
  return out;
}

std::string rewriteModuleName(std::string_view text, std::string_view applicationName) {
  return replaceIgnoringCase(text, "::mervo", "::" + lowercaseAscii(applicationName));
}

std::string rewriteSyncSession(std::string_view text, std::string_view applicationName) {
  std::string out = replaceIgnoringCase(text, "in mervo", "in " + lowercaseAscii(applicationName));
  if (applicationName == "Mervo") out = replaceIgnoringCase(out, "tarsel", "mervo");
  return out;
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // Lead bytes F0 to F4 start a four-byte character, a surrogate pair in UTF-16; "a" followed by
    // one such character gives 3.
    n += (c >= 0xF0 && c <= 0xF4) ? 2 : 1;
  }
  return n;
}

std::string lastUtf16Units(std::string_view utf8, std::size_t units) {
  std::size_t taken = 0;
  std::size_t start = utf8.size();
  std::size_t i = utf8.size();
  while (i > 0) {
    std::size_t charStart = i - 1;
    while (charStart > 0 && (static_cast<unsigned char>(utf8[charStart]) & 0xC0) == 0x80) --charStart;
    std::size_t w = utf16Length(utf8.substr(charStart, i - charStart));
    // Stops at the first character that does not fit instead of skipping it, so the result stays
    // an unbroken end of the text. With units 1 and a text ending in a two-unit character, 0 + 2 >
    // 1 and the result is empty.
    if (taken + w > units) break;
    taken += w;
    start = charStart;
    i = charStart;
  }
  return std::string(utf8.substr(start));
}

}  // namespace tarsel::logline
