#pragma once
// The one UTF-8 encoder and strict validity check every text path shares (the
// case mapping, the UTF-16 conversions, the engine's character references,
// the log lines, the children's output). Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace tarsel {

// Appends the UTF-8 form of one code point. No check: a surrogate is written
// as its three-byte generalized form and a value beyond U+10FFFF as four bytes,
// so callers that must refuse those check before they append.
void appendUtf8(std::string& out, char32_t codePoint);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence.
bool isValidUtf8(std::string_view bytes);

}  // namespace tarsel
