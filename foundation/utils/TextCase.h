#pragma once
// Unicode lower-casing of UTF-8 texts and single code points (simple case
// mapping of the C.UTF-8 locale), for case-insensitive comparisons and for
// account names that are kept in lower case. Thread-safe.

#include <string>
#include <string_view>

namespace tarsel {

char32_t lowercaseCodePoint(char32_t c);
// Every character lower-cased; bytes that are not UTF-8 are kept as they are.
std::string lowercaseText(std::string_view text);
// The code points of a UTF-8 text; a byte that is not UTF-8 stands for itself.
std::u32string codePointsOf(std::string_view text);
// UTF-8 of code points (a value beyond U+10FFFF or a surrogate is written as is).
std::string utf8FromCodePoints(std::u32string_view codePoints);

}  // namespace tarsel
