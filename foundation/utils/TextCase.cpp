/*
 * Lower-cases text by decoding UTF-8 to code points, mapping each one and encoding the result
 * again. Characters outside ASCII go through one locale object shared by all callers.
 */
#include "foundation/utils/TextCase.h"

#include <locale.h>

#include <cwctype>

#include "foundation/text/Utf8.h"

namespace tarsel {

namespace {

locale_t unicodeLocale() {
  // Created once on first use and kept for the life of the process; plain "C" stands in when
  // "C.UTF-8" cannot be created.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

}  // namespace

char32_t lowercaseCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicodeLocale()));
}

std::u32string codePointsOf(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8SequenceLength(s, i);
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = b0;
    if (len > 1) {
      // The lead byte's length bits are masked off, then each following byte adds six bits: E2 82
      // AC gives 0x20AC.
      cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string utf8FromCodePoints(std::u32string_view codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (char32_t cp : codePoints) appendUtf8(out, cp);
  return out;
}

std::string lowercaseText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8SequenceLength(text, i);
    if (len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      // Encoding this byte as a code point would turn it into two bytes.
      out.push_back(text[i]);  // not UTF-8: kept
    } else {
      const char32_t cp = codePointsOf(text.substr(i, len))[0];
      appendUtf8(out, lowercaseCodePoint(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace tarsel
