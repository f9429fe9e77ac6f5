/*
 * Searches, cuts and converts the text of engine lines, and formats times and sizes for display.
 * Number reading rests on one scanner that finds where a leading number starts and ends; the
 * conversion then works within those bounds. The size formatters all end in the overload taking a
 * plain double, which does its rounding in hundredths of a unit. Functions returning views point
 * into the caller's text, which must outlive them.
 */
#include "daemon/operations/engine/EngineText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tarsel::engine_text {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string formatLocal(std::time_t t) {
  std::tm tm{};
  // A time that cannot be converted gives empty text, as does one too long for the buffer, since
  // strftime then returns 0.
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%m-%d-%Y %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Length of the leading decimal number at `p` (after blanks and sign), 0 when
// there is none. `start` receives where the digits begin (after a "+").
std::size_t scanNumber(std::string_view s, std::size_t& start) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The plus is left out because std::from_chars does not accept one; a minus stays part of the
    // number.
    if (s[i] == '+') start = i + 1;
    ++i;
  }
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // A lone sign or "." has no digits and so is no number, while ".5" and "5." both are.
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t expDigits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++expDigits;
    // An exponent counts only when it has digits: "12e+" ends after "12", and "12e3" is taken
    // whole.
    if (expDigits > 0) i = j;
  }
  return i;
}

}  // namespace

bool contains(std::string_view text, std::string_view part) {
  if (text.empty() || part.empty()) return false;
  return text.find(part) != std::string_view::npos;
}

bool containsCaseInsensitive(std::string_view text, std::string_view part) {
  if (text.empty() || part.empty() || part.size() > text.size()) return false;
  const char first = lowerAscii(part[0]);
  // The last place part can start; the size test above keeps this subtraction from wrapping.
  const std::size_t last = text.size() - part.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (lowerAscii(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < part.size() && lowerAscii(text[i + k]) == lowerAscii(part[k])) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
  // substr stops at the end of a short text, so no length test is needed.
  return !prefix.empty() && text.substr(0, prefix.size()) == prefix;
}

std::string_view trimSet(std::string_view text, std::string_view set) {
  std::size_t b = text.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(set);
  return text.substr(b, e - b + 1);
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  // An empty separator would match at the same place forever, so it is handled before the loop.
  if (separator.empty()) {
    out.push_back(text);
    return out;
  }
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(separator, from);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
}

std::string removeAll(std::string_view text, std::string_view part) {
  if (part.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(part, from);
    if (at == std::string_view::npos) {
      out.append(text.substr(from));
      return out;
    }
    out.append(text.substr(from, at - from));
    from = at + part.size();
  }
}

std::string getVexloOutFileName(std::string_view line) {
  std::size_t open = line.find('[');
  std::size_t close = line.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    return std::string(line.substr(open, close - open + 1));
  }
  std::size_t q1 = line.find('"');
  std::size_t q2 = line.rfind('"');
  // A single quote mark makes both searches meet at one position, which is not a span.
  if (q1 != std::string_view::npos && q2 != q1) return std::string(line.substr(q1, q2 - q1 + 1));
  return {};
}

std::string getVexloOutSpecialFileName(std::string_view line) {
  std::size_t open = line.find('[');
  if (open == std::string_view::npos) return {};
  return std::string(line.substr(open));
}

std::optional<std::string> pathvalueForError(std::string_view line) {
  std::size_t open = line.find('[');
  std::size_t close = line.rfind(']');
  // Asking for more than open + 1 rejects "[]", which then falls through to the prefix test.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1) {
    return std::string(line.substr(open + 1, close - open - 1));
  }
  if (hasPrefix(line, "SFERROR")) return std::string(line.substr(7));
  return std::nullopt;
}

std::string removeUnwantedChars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '[' && c != ']') out.push_back(c);
  }
  return out;
}

std::vector<std::string> getArrayOfChecksumWithFileName(std::string_view name) {
  std::string clean = removeUnwantedChars(name);
  std::vector<std::string> out;
  // The pieces are views into clean, which ends with this call, so they are copied into strings.
  for (std::string_view piece : split(clean, "$$$")) out.emplace_back(piece);
  return out;
}

std::string sessionLogTime(const Clock& clock) {
  return formatLocal(std::chrono::system_clock::to_time_t(clock.now()));
}

std::string localTimeFromEpochText(std::string_view epochSeconds) {
  double v = numberValue(epochSeconds);
  // time_t holds any date a file can carry; clamp nonsense instead of overflowing.
  constexpr double kLimit = 253402300799.0;  // 9999-12-31 23:59:59 UTC
  // Converting a double outside the range of time_t is undefined, hence the clamp before the cast.
  v = std::clamp(v, -kLimit, kLimit);
  return formatLocal(static_cast<std::time_t>(v));
}

bool hasNumber(std::string_view text) {
  std::size_t start = 0;
  return scanNumber(text, start) != 0;
}

double leadingNumberValue(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = scanNumber(text, start);
  if (end == 0) return 0.0;
  // Most values are plain whole numbers: read them directly.
  std::size_t i = start;
  bool negative = false;
  if (text[i] == '-') {
    negative = true;
    ++i;
  }
  // Fifteen characters at most keep the sum far from overflow and exact as a double. "-42" reads
  // 42 and is negated; "12.5" stops at the "." and goes on to from_chars.
  if (end - i <= 15) {
    std::uint64_t whole = 0;
    std::size_t k = i;
    while (k < end && text[k] >= '0' && text[k] <= '9') whole = whole * 10 + static_cast<unsigned>(text[k++] - '0');
    if (k == end) return negative ? -static_cast<double>(whole) : static_cast<double>(whole);
  }
  double value = 0.0;
  const char* b = text.data() + start;
  const char* e = text.data() + end;
  auto [ptr, ec] = std::from_chars(b, e, value, std::chars_format::general);
  // A number out of range, such as "1e999", reports an error here and reads as 0.
  if (ec != std::errc() || ptr == b) return 0.0;
  return value;
}

namespace {

// Appends the decimal digits of v.
void appendDigits(std::string& out, std::uint64_t v) {
  // A 64-bit value has at most 20 digits. They are written from the end backwards, and the do loop
  // makes 0 come out as "0".
  char digits[24];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
}

}  // namespace

std::string formatedFileSizeAsString(std::optional<double> bytes) {
  std::string out;
  formatFileSizeInto(out, bytes);
  return out;
}

void formatFileSizeInto(std::string& out, std::optional<double> bytes) {
  if (!bytes) {
    out.assign("0.0 bytes");
    return;
  }
  formatFileSizeInto(out, *bytes);
}

void formatFileSizeInto(std::string& out, double b) {
  out.clear();
  // NaN and infinities must leave here, since the integer casts below are undefined for them.
  if (!std::isfinite(b)) {
    out.assign("0.0 bytes");
    return;
  }
  if (b < 1000.0) {
    // Keeps the cast to long long and the later negation within range.
    if (b <= -9.2e18) {
      out.assign("-9223372036854775808 bytes");
      return;
    }
    // The cast drops the fraction: 999.9 shows as "999 bytes".
    long long whole = static_cast<long long>(b);
    if (whole < 0) {
      out.push_back('-');
      appendDigits(out, static_cast<std::uint64_t>(-whole));
    } else {
      appendDigits(out, static_cast<std::uint64_t>(whole));
    }
    out.append(" bytes");
    return;
  }
  const char* unit = " GB";
  double divisor = 1e7;  // bytes per hundredth of the unit
  // The unit is picked before rounding, so 999999 bytes become 100000 hundredths and show as "1000
  // KB".
  if (b < 1e6) {
    unit = " KB";
    divisor = 10.0;
  } else if (b < 1e9) {
    unit = " MB";
    divisor = 1e4;
  }
  // Hundredths of the unit, rounded up; exact in integers while they fit.
  std::uint64_t cents = 0;
  // Whole numbers below 9.0e15 are exact in a double, so adding d - 1 before dividing rounds up
  // without error: 1234 bytes give (1234 + 9) / 10 = 124, shown as "1.24 KB".
  if (b < 9.0e15 && b == std::floor(b)) {
    auto whole = static_cast<std::uint64_t>(b);
    auto d = static_cast<std::uint64_t>(divisor);
    cents = (whole + d - 1) / d;
  } else {
    long double c = std::ceil(static_cast<long double>(b) / static_cast<long double>(divisor));
    // Hundredths this large may not fit 64 bits, so whole units are printed without decimals. The
    // largest double needs about 300 digits, which the buffer holds.
    if (c >= 1.8e19L) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0Lf%s", std::floor(c / 100.0L), unit);
      out.assign(buf);
      return;
    }
    cents = static_cast<std::uint64_t>(c);
  }
  appendDigits(out, cents / 100);
  const unsigned frac = static_cast<unsigned>(cents % 100);
  // 150 hundredths print as "1.5", 205 as "2.05" and 300 as "3".
  if (frac != 0) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + frac / 10));
    if (frac % 10 != 0) out.push_back(static_cast<char>('0' + frac % 10));
  }
  out.append(unit);
}

}  // namespace tarsel::engine_text
