#pragma once
// Small text helpers shared by the engine output and error classifiers.
//
// These are the string tests and formats the classifiers apply to what the
// transfer engine writes: substring tests (exact and ignoring case), the
// bracketed file-name spans of error lines, the session time stamp, size texts
// and the leading-number conversion of record values. All are pure functions of
// their arguments (the clock is passed in) and safe to call from any thread.

#include <cstddef>
#include <cstdint>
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

// Leading decimal number of a value (blanks, sign, digits, fraction,
// exponent), read without regard to the locale; 0 for text without one and for
// a number beyond the range of a double. "nan" and "inf" are not numbers here.
// Most engine values are plain whole numbers of a few digits: those are read
// here, in line, the rest by leadingNumberValue().
inline double numberValue(std::string_view text) {
  if (!text.empty() && text.size() <= 15) {
    std::uint64_t whole = 0;
    std::size_t k = 0;
    while (k < text.size() && static_cast<unsigned char>(text[k] - '0') <= 9)
      whole = whole * 10 + static_cast<unsigned>(text[k++] - '0');
    if (k == text.size()) return static_cast<double>(whole);
  }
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

}  // namespace tarsel::engine_text
