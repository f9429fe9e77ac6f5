#pragma once
// Small text helpers shared by the engine output and error classifiers.
//
// These are the string tests and formats the classifiers apply to what the
// transfer engine writes: substring tests (exact and ignoring case), the
// bracketed file-name spans of error lines, the session time stamp, size texts
// and the leading-number conversion of record values. All are pure functions of
// their arguments (the clock is passed in) and safe to call from any thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Clock.h"

namespace tarsel::engine_text {

// Whether `text` contains `part`, exact case. False when either is empty.
bool contains(std::string_view text, std::string_view part);
// Whether `text` contains `part`, ignoring ASCII case. False when either is empty.
bool containsCaseInsensitive(std::string_view text, std::string_view part);
bool hasPrefix(std::string_view text, std::string_view prefix);

// `text` without the characters of `set` at both ends.
std::string_view trimSet(std::string_view text, std::string_view set);
// Every piece between occurrences of `separator` (empty pieces kept); one
// piece, the whole text, when the separator does not occur.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
// `text` with every occurrence of `part` removed.
std::string removeAll(std::string_view text, std::string_view part);

// The span from the first "[" to the last "]" after it, brackets included;
// when there is none, from the first to the last double quote, quotes
// included; otherwise the empty text.
std::string getVexloOutFileName(std::string_view line);
// The rest of the line from its first "[" (included); empty when there is none.
std::string getVexloOutSpecialFileName(std::string_view line);
// The text strictly between the first "[" and the last "]" after it when that
// is not empty; otherwise, for a line beginning "SFERROR", everything after
// those seven characters; otherwise none.
std::optional<std::string> pathvalueForError(std::string_view line);
// The name without any "[" or "]", split at "$$$".
std::vector<std::string> getArrayOfChecksumWithFileName(std::string_view name);
// The name without any "[" or "]".
std::string removeUnwantedChars(std::string_view name);

// The clock's local time as "MM-dd-yyyy HH:mm:ss".
std::string sessionLogTime(const Clock& clock);
// Epoch seconds (text) as local time "MM-dd-yyyy HH:mm:ss"; text without a
// number reads as 0.
std::string localTimeFromEpochText(std::string_view epochSeconds);

// numberValue() for any text: the general reading.
double leadingNumberValue(std::string_view text);

namespace detail {

// Up to eight bytes of text as one little-endian word: byte i of the text is
// byte i of the word, the bytes beyond n zero. Read with two overlapping
// loads (never a byte past the text) in place of a loop over the bytes.
inline std::uint64_t loadUpTo8(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (static_cast<std::uint64_t>(b) << (8 * (n - 4)));
  }
  const auto byte = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
}

// True when all eight bytes of the word are ASCII digits.
inline bool eightDigits(std::uint64_t w) {
  return (((w + 0x4646464646464646ULL) | (w - 0x3030303030303030ULL)) & 0x8080808080808080ULL) == 0;
}

// The value of eight ASCII digits, the first (most significant) in the
// word's lowest byte: three multiply steps in place of eight dependent ones.
inline std::uint32_t eightDigitsValue(std::uint64_t w) {
  w -= 0x3030303030303030ULL;
  w = (w * 10) + (w >> 8);  // pairs of digits
  w = (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
  return static_cast<std::uint32_t>(w);
}

// The value of the n (1..8) digits at p, or false when a byte is no digit.
// The digits are read as "0"s before them up to eight.
inline bool upTo8Digits(const char* p, std::size_t n, std::uint64_t& value) {
  std::uint64_t w = loadUpTo8(p, n);
  if (n < 8) w = (w << (8 * (8 - n))) | (0x3030303030303030ULL >> (8 * n));
  if (!eightDigits(w)) return false;
  value = eightDigitsValue(w);
  return true;
}

// A text of 1 to 16 ASCII digits as its value, or false for any other text.
inline bool wholeDigits(std::string_view text, std::uint64_t& value) {
  const std::size_t n = text.size();
  if (n == 0 || n > 16) return false;
  if constexpr (std::endian::native != std::endian::little) {
    std::uint64_t v = 0;
    for (char c : text) {
      if (static_cast<unsigned char>(c - '0') > 9) return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    value = v;
    return true;
  } else {
    if (n <= 8) return upTo8Digits(text.data(), n, value);
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    if (!upTo8Digits(text.data(), n - 8, high) || !upTo8Digits(text.data() + n - 8, 8, low)) return false;
    value = high * 100000000ULL + low;
    return true;
  }
}

}  // namespace detail

// Leading decimal number of a value (blanks, sign, digits, fraction,
// exponent), read without regard to the locale; 0 for text without one and for
// a number beyond the range of a double. "nan" and "inf" are not numbers here.
// Most engine values are plain whole numbers of a few digits (sizes, byte
// counts, "100"): those are read here, in line, eight digits at a time, the
// rest by leadingNumberValue().
inline double numberValue(std::string_view text) {
  std::uint64_t whole = 0;
  if (detail::wholeDigits(text, whole)) return static_cast<double>(whole);
  return leadingNumberValue(text);
}
// Whether the text holds a leading decimal number at all.
bool hasNumber(std::string_view text);

// Size text for display: "0.0 bytes" for no number; below 1000 "%d bytes";
// then KB, MB, GB (powers of 1000), the quotient rounded up to two decimals
// and written without trailing zeros ("1.5 KB", "2.05 KB", "3 MB").
std::string formatedFileSizeAsString(std::optional<double> bytes);
// The same text written into `out` (its old text replaced), reusing its storage.
void formatFileSizeInto(std::string& out, std::optional<double> bytes);
// The same for a size that is known: the readers of every record line call
// this one, which takes the size in a register rather than an optional
// built in memory just before the call.
void formatFileSizeInto(std::string& out, double bytes);

}  // namespace tarsel::engine_text
