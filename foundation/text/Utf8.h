#pragma once
// The one UTF-8 encoder and strict validity check every text path shares (the
// case mapping, the UTF-16 conversions, the engine's character references,
// the log lines, the children's output). Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsel {

// Appends the UTF-8 form of one code point. No check: a surrogate is written
// as its three-byte generalized form and a value beyond U+10FFFF as four bytes,
// so callers that must refuse those check before they append.
void appendUtf8(std::string& out, char32_t codePoint);

// Byte length of the UTF-8 sequence that starts at s[i]: its lead byte's
// length when the continuation bytes are there, else 1 (a stray byte stands
// for itself). No check for overlong forms: the text layers that walk
// characters with it keep such bytes as they are.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence.
bool isValidUtf8(std::string_view bytes);

}  // namespace tarsel
