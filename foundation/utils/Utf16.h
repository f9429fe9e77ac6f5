#pragma once
// UTF-8 <-> UTF-16 conversions for the operations that count and index UTF-16
// code units (the stored-string scramble, the request-value encoding, the path
// and version helpers), so their results match what the platform strings of the
// peers and of earlier stored files count.
//
// Lone surrogates: a UTF-16 text may hold an unpaired surrogate (the scramble
// produces them). toUtf8 writes such a unit as its three-byte generalized UTF-8
// form, and fromUtf8 reads that form back only when asked to (allowSurrogates),
// so a round trip through UTF-8 keeps every code unit. Strict readers refuse it.
//
// Pure functions; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::utf16 {

// nullopt when the bytes are not UTF-8 (overlong forms, bytes beyond U+10FFFF,
// truncated sequences; encoded surrogates unless allowSurrogates).
std::optional<std::u16string> fromUtf8(std::string_view utf8, bool allowSurrogates = false);
// Always succeeds; lone surrogates become their generalized three-byte form.
std::string toUtf8(std::u16string_view text);
// nullopt when the text holds a lone surrogate.
std::optional<std::string> toUtf8Strict(std::u16string_view text);
// True when the text has no lone surrogate.
bool isWellFormed(std::u16string_view text);
// Number of UTF-16 code units of a UTF-8 text (invalid bytes count one each).
std::size_t length(std::string_view utf8);

inline bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace tarsel::utf16
