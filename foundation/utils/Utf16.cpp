/*
 * Converts between UTF-8 and UTF-16 and measures UTF-8 text in UTF-16 units. Conversion from UTF-8
 * and the length count share one strict decoder, but the first gives up on a malformed sequence
 * while the second counts past it.
 */
#include "foundation/utils/Utf16.h"

#include <cstdint>

#include "foundation/text/Utf8.h"

namespace tarsel::utf16 {

namespace {

// Decodes one sequence at s[i]; returns the code point and advances i, or -1.
long decodeOne(std::string_view s, std::size_t& i, bool allowSurrogates) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  std::uint32_t cp;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence
  // must reach.
  if (cp < min || cp > 0x10FFFF) return -1;
  if (cp >= 0xD800 && cp <= 0xDFFF && !allowSurrogates) return -1;
  // The index moves only on success, so after a failure the caller still stands on the offending
  // byte.
  i += extra + 1;
  return static_cast<long>(cp);
}

}  // namespace

std::optional<std::u16string> fromUtf8(std::string_view utf8, bool allowSurrogates) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const long cp = decodeOne(utf8, i, allowSurrogates);
    if (cp < 0) return std::nullopt;
    if (cp >= 0x10000) {
      // The 20 bits left are split into two halves of ten: U+1F600 leaves 0xF600 and becomes D83D
      // DE00.
      const auto v = static_cast<std::uint32_t>(cp) - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string toUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      const std::uint32_t cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                               (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
      appendUtf8(out, static_cast<char32_t>(cp));
      ++i;
    } else {
      // A surrogate without its partner is encoded alone rather than dropped; callers that cannot
      // accept this use the strict variant.
      appendUtf8(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

bool isWellFormed(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHighSurrogate(text[i])) {
      if (i + 1 >= text.size() || !isLowSurrogate(text[i + 1])) return false;
      ++i;
    } else if (isLowSurrogate(text[i])) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> toUtf8Strict(std::u16string_view text) {
  if (!isWellFormed(text)) return std::nullopt;
  return toUtf8(text);
}

std::size_t length(std::string_view utf8) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const long cp = decodeOne(utf8, i, true);
    if (cp < 0) {
      // A malformed byte counts as one unit and is stepped over singly, so the loop always
      // advances and a length exists for any input.
      ++i;
      ++n;
    } else {
      n += cp >= 0x10000 ? 2 : 1;
    }
  }
  return n;
}

}  // namespace tarsel::utf16
