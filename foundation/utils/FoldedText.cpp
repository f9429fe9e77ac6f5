/*
 * Reduces texts to code points without case or accents and matches wildcards on that form.
 * foldedCodePoints decomposes first, since an accent can be dropped only once it is split from its
 * letter, then folds what remains. The like-match sends text and pattern through the same steps,
 * so "É*" is compared as "e*".
 */
#include "foundation/utils/FoldedText.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <vector>

#include "foundation/utils/TextCase.h"

namespace tarsel {

namespace {

// One code point decomposed by the canonical decomposition; itself when it
// has none or ICU cannot give it.
void decompose(const UNormalizer2* nfd, char32_t c, std::u32string& out) {
  UChar buffer[32];
  UErrorCode error = U_ZERO_ERROR;
  const int32_t length = nfd ? unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buffer, 32, &error) : -1;
  // A code point without a decomposition gives a negative length but no error, so both tests are
  // needed.
  if (U_FAILURE(error) || length < 0) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 part;
    // U16_NEXT advances i itself, by two units for a surrogate pair, hence the loop header without
    // an increment.
    U16_NEXT(buffer, i, length, part);
    out.push_back(static_cast<char32_t>(part));
  }
}

// Full case folding of one code point ("ß" -> "ss").
void fold(char32_t c, std::u32string& out) {
  UChar in[2];
  int32_t inLength = 0;
  // This macro checks nothing: c must be at most 0x10FFFF, which the caller ensures.
  U16_APPEND_UNSAFE(in, inLength, static_cast<UChar32>(c));
  UChar folded[8];
  UErrorCode error = U_ZERO_ERROR;
  const int32_t length = u_strFoldCase(folded, 8, in, inLength, U_FOLD_CASE_DEFAULT, &error);
  if (U_FAILURE(error)) {
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)));
    return;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 part;
    U16_NEXT(folded, i, length, part);
    out.push_back(static_cast<char32_t>(part));
  }
}

}  // namespace

std::u32string foldedCodePoints(std::string_view text) {
  UErrorCode error = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&error);
  // Without the normalizer a precomposed "é" keeps its accent; separately written marks are still
  // dropped.
  if (U_FAILURE(error)) nfd = nullptr;
  std::u32string decomposed;
  for (char32_t c : codePointsOf(text)) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      decomposed.push_back(c);
      continue;
    }
    decompose(nfd, c, decomposed);
  }
  std::u32string out;
  out.reserve(decomposed.size());
  for (char32_t c : decomposed) {
    if (c <= 0x10FFFF && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(c);
      continue;
    }
    fold(c, out);
  }
  return out;
}

bool isLikeMatchIgnoringCaseAndAccents(std::string_view text, std::string_view pattern) {
  const std::u32string t = foldedCodePoints(text);
  const std::u32string p = foldedCodePoints(pattern);
  // Iterative wildcard match with one back-tracking point per "*": linear in
  // practice, never recursive.
  std::size_t ti = 0, pi = 0;
  // star is the index of the latest "*" in the pattern, mark the text position where its run
  // currently ends.
  std::size_t star = std::u32string::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++ti;
      ++pi;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ti;
    } else if (star != std::u32string::npos) {
      // Lets the latest "*" take one more character and retries behind it: with "*ab" on "aab",
      // the mismatch at index 1 moves mark to 1, and "ab" then matches.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

}  // namespace tarsel
