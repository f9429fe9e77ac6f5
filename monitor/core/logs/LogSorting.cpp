/*
 * Gives the log table its sort values. logDateValue tries each date form in turn and packs the
 * parts into one integer whose order is the order in time. compareNumberAware walks two texts side
 * by side, taking digit runs as whole numbers and other characters one at a time. Neither keeps
 * state between calls.
 */
#include "monitor/core/logs/LogSorting.h"

#include <cstring>

namespace tarsel::monitor {

namespace {

// Demands exactly `digits` digits and moves `at` past them, so "1-" fails where "01-" passes.
// After a failure `at` stands on the offending position.
bool readNumber(const std::string& s, std::size_t& at, int digits, int& out) {
  out = 0;
  for (int d = 0; d < digits; ++d, ++at) {
    if (at >= s.size() || s[at] < '0' || s[at] > '9') return false;
    out = out * 10 + (s[at] - '0');
  }
  return true;
}

bool expect(const std::string& s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

std::int64_t pack(int y, int mo, int d, int h, int mi, int sec) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return -1;
  // Two decimal places per part keep the order: 31 January 2024, 10:05:09 becomes 20240131100509.
  // That exceeds 32 bits, hence the cast before the first multiplication.
  return ((((static_cast<std::int64_t>(y) * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + sec;
}

// "MM-dd-yyyy HH:mm:ss" or, with `dashes`, "MM-dd-yyyy-HH-mm-ss".
std::int64_t numericForm(const std::string& s, bool dashes) {
  std::size_t at = 0;
  int mo, d, y, h, mi, sec;
  const char sep = dashes ? '-' : ' ', tsep = dashes ? '-' : ':';
  if (!readNumber(s, at, 2, mo) || !expect(s, at, '-') || !readNumber(s, at, 2, d) || !expect(s, at, '-') ||
      !readNumber(s, at, 4, y) || !expect(s, at, sep) || !readNumber(s, at, 2, h) || !expect(s, at, tsep) ||
      !readNumber(s, at, 2, mi) || !expect(s, at, tsep) || !readNumber(s, at, 2, sec) || at != s.size())
    return -1;
  return pack(y, mo, d, h, mi, sec);
}

// "MMM dd, yyyy hh:mm:ss a" (English month abbreviations, AM/PM).
std::int64_t archivedForm(const std::string& s) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() < 4) return -1;
  int mo = 0;
  for (int m = 0; m < 12; ++m)
    if (s.compare(0, 3, kMonths[m]) == 0) mo = m + 1;
  std::size_t at = 3;
  int d, y, h, mi, sec;
  if (!mo || !expect(s, at, ' ') || !readNumber(s, at, 2, d) || !expect(s, at, ',') || !expect(s, at, ' ') ||
      !readNumber(s, at, 4, y) || !expect(s, at, ' ') || !readNumber(s, at, 2, h) || !expect(s, at, ':') ||
      !readNumber(s, at, 2, mi) || !expect(s, at, ':') || !readNumber(s, at, 2, sec) || !expect(s, at, ' '))
    return -1;
  const std::string ampm = s.substr(at);
  if ((ampm != "AM" && ampm != "PM") || h < 1 || h > 12) return -1;
  // On the twelve-hour clock 12 stands for zero: 12 AM gives 0, 12 PM gives 12 and 1 PM gives 13.
  h = h % 12 + (ampm == "PM" ? 12 : 0);
  return pack(y, mo, d, h, mi, sec);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int64_t logDateValue(const std::string& text) {
  if (auto v = numericForm(text, false); v >= 0) return v;
  if (auto v = archivedForm(text); v >= 0) return v;
  return numericForm(text, true);
}

int compareNumberAware(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros are skipped but the last digit stays, so "000" still counts as "0".
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Without leading zeros the longer run is the larger number: "007" against "10" is one digit
      // against two. Nothing is converted to an integer, so long runs cannot overflow.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      if (int c = a.compare(si, ei - si, b, sj, ej - sj); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const char x = lower(a[i]), y = lower(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // One text is used up and all before was equal, so the text with something left sorts later.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace tarsel::monitor
