/*
 * Works on path, pattern, version and form texts by building new strings, with no state kept
 * between calls. A search expression passes through code points and tokens before it is matched,
 * and path walks standardize their inputs first and then climb parent by parent. Only the
 * missing-directory walk asks the file system. The scramble and its inverse share one route
 * through UTF-16 units, so lone surrogates survive the round trip.
 */
#include "foundation/utils/MervoExtension.h"

#include <sys/stat.h>

#include <vector>

#include "foundation/paths/StandardizePath.h"
#include "foundation/text/Utf8.h"
#include "foundation/utils/TextCase.h"
#include "foundation/utils/Utf16.h"

namespace tarsel {

namespace {

// ---- characters -------------------------------------------------------------

// Start of the last character of a non-empty text.
std::size_t lastCharacterStart(std::string_view s) {
  std::size_t i = s.size() - 1;
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i, ++back;
  // A sequence that does not reach exactly to the end is not the last character, so the final byte
  // then counts alone: "a" followed by a stray 0x80 gives 1, not 0.
  return utf8SequenceLength(s, i) == s.size() - i ? i : s.size() - 1;
}

char32_t foldCase(char32_t c) { return lowercaseCodePoint(c); }
std::u32string codePoints(std::string_view s) { return codePointsOf(s); }

// ---- LIKE matching ---------------------------------------------------------

struct Token {
  enum Kind { Star, One, Literal } kind;
  char32_t c = 0;
};

std::vector<Token> tokenize(const std::u32string& pattern) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char32_t c = pattern[i];
    if (c == U'*') {
      // A run of stars matches the same as one, so only the first is kept.
      if (out.empty() || out.back().kind != Token::Star) out.push_back({Token::Star});
    } else if (c == U'?') {
      out.push_back({Token::One});
    } else if (c == U'\\' && i + 1 < pattern.size()) {
      // The escaped character is taken literally, even a star. A backslash at the very end has
      // nothing to escape and falls through to the plain literal case.
      out.push_back({Token::Literal, foldCase(pattern[++i])});
    } else {
      out.push_back({Token::Literal, foldCase(c)});
    }
  }
  return out;
}

// Linear wildcard match with one back-track point (the last star).
bool likeMatch(const std::u32string& text, const std::vector<Token>& pat) {
  std::size_t s = 0, p = 0;
  std::size_t starP = std::string::npos, starS = 0;
  while (s < text.size()) {
    if (p < pat.size()) {
      const Token& t = pat[p];
      if (t.kind == Token::Star) {
        // The star first matches nothing; its place and the text position are kept for a later
        // retry.
        starP = p++;
        starS = s;
        continue;
      }
      if (t.kind == Token::One || t.c == foldCase(text[s])) {
        ++s, ++p;
        continue;
      }
    }
    if (starP == std::string::npos) return false;
    // On a mismatch the last star swallows one more character and the rest is tried again. "*ac"
    // on "aac" matches "a", fails "c" against the second "a", restarts from there and succeeds.
    p = starP + 1;
    s = ++starS;
  }
  while (p < pat.size() && pat[p].kind == Token::Star) ++p;
  // Once the text is used up, only stars may remain, since they alone match nothing.
  return p == pat.size();
}

// ---- paths -----------------------------------------------------------------

std::string parentOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // The parent of "/" is "/" itself, so loops that climb must stop there on their own.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool pathExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as missing, as does a path that cannot be
  // examined.
  return ::stat(path.c_str(), &st) == 0;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Stepping over the inserted text keeps it from being matched again; doubling a quote would
    // otherwise never end. The searched text must not be empty.
    pos += to.size();
  }
}

// Value of the leading decimal digits, as a digit string without leading zeros.
std::string_view leadingNumber(std::string_view component) {
  std::size_t end = 0;
  while (end < component.size() && component[end] >= '0' && component[end] <= '9') ++end;
  std::size_t start = 0;
  while (start < end && component[start] == '0') ++start;
  // "007b" gives "7"; "0", "beta" and an empty component all give an empty string, which is how
  // zero is represented here.
  return component.substr(start, end - start);
}

int compareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, and equal lengths sort as text, so "10"
  // beats "9" and no size of number can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string mapUnits(std::string_view text, char16_t (*f)(char16_t)) {
  // Lone surrogates must be let in, because scrambled text can contain them.
  auto units = utf16::fromUtf8(text, true);
  if (!units) return "";
  for (char16_t& u : *units) u = f(u);
  return utf16::toUtf8(*units);
}

}  // namespace

int MervoExtension::compareToVersion(std::string_view receiver, std::string_view version) {
  if (receiver == version) return 0;
  const auto a = splitDots(receiver);
  const auto b = splitDots(version);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A component the version lacks counts as zero, so "7.2.1" against "7.2" gives 1.
    const std::string_view bv = i < b.size() ? leadingNumber(b[i]) : std::string_view();
    const int c = compareNumbers(leadingNumber(a[i]), bv);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : 0;
}

bool MervoExtension::isOlderThanVersion(std::string_view receiver, std::string_view version) {
  return compareToVersion(receiver, version) == -1;
}

std::string MervoExtension::escapedPattern(std::string_view receiver) {
  std::string s = "*" + std::string(receiver) + "*";
  replaceAll(s, "**", "*");
  replaceAll(s, "?", "*");
  // Backslashes are doubled before the next two steps add their own, which would otherwise be
  // doubled too: "a_b" ends as "*a\_b*".
  replaceAll(s, "\\", "\\\\");
  replaceAll(s, "|", "\\|");
  replaceAll(s, "_", "\\_");
  return s;
}

bool MervoExtension::isStringMatchesExpression(std::string_view receiver,
                                               std::optional<std::string_view> expression) {
  if (!expression) return false;
  std::string expr(*expression);
  if (expr.find_first_of("*?") == std::string::npos) expr = "*" + expr + "*";
  // The added star leaves only the end anchored: "a?" finds an "a" just before the last character.
  // A lone "?" stays as it is and matches only a one-character text.
  if (expr != "?") expr = "*" + expr;
  // Doubling makes the tokenizer read a typed backslash as a literal instead of an escape.
  replaceAll(expr, "\\", "\\\\");
  return likeMatch(codePoints(receiver), tokenize(codePoints(expr)));
}

bool MervoExtension::isChildOfHiddenFolder(std::string_view receiver) {
  return receiver.find("/.") != std::string_view::npos;
}

bool MervoExtension::isChildOfFolder(std::string_view receiver, std::string_view path) {
  // The size test keeps the index below in range and excludes the folder itself; the slash test
  // keeps "/a/bc" from counting as inside "/a/b".
  return path.size() > receiver.size() && path.substr(0, receiver.size()) == receiver &&
         path[receiver.size()] == '/';
}

bool MervoExtension::isSubFolderOfFolder(std::string_view receiver, std::string_view path) {
  if (utf16::length(path) > utf16::length(receiver)) return false;
  // The added slashes make the prefix end at a component boundary while still letting equal paths
  // match.
  const std::string r = std::string(receiver) + "/";
  const std::string p = std::string(path) + "/";
  return r.compare(0, p.size(), p) == 0;
}

bool MervoExtension::isSuperStringOf(std::string_view receiver, std::string_view path) {
  std::string r = standardizedPath(receiver);
  const std::string a = standardizedPath(path);
  const std::size_t aLen = utf16::length(a);
  for (;;) {
    if (r == a) return true;
    // Ancestors only get shorter, so a path already as short as the target without equalling it
    // can never match.
    if (r == "/" || r.empty() || utf16::length(r) <= aLen) return false;
    r = parentOf(r);
  }
}

bool MervoExtension::isAnyNonExistentDirectoryInPath(std::string_view receiver, std::string_view stopFolder,
                                                     std::string* topmostMissing) {
  std::string p = standardizedPath(receiver);
  const std::string stop = standardizedPath(stopFolder);
  const std::size_t stopLen = utf16::length(stop);
  bool missing = false;
  while (!p.empty()) {
    if (!pathExists(p)) {
      missing = true;
      // Each higher missing path overwrites the one before, which leaves the topmost; with nothing
      // missing the caller's string is untouched.
      if (topmostMissing) *topmostMissing = p;
    }
    p = parentOf(p);
    // Tested after the climb, so the receiver is checked even when it is the stop folder. For
    // "/a/b/c" with stop "/a", the paths examined are "/a/b/c" and "/a/b".
    if (p == stop || p == "/" || utf16::length(p) <= stopLen) break;
  }
  return missing;
}

std::string MervoExtension::escapeDoubleQuotes(std::string_view receiver) {
  std::string s(receiver);
  replaceAll(s, "\"", "\"\"");
  return s;
}

std::string MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(std::string_view receiver) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(receiver.size() * 3);
  for (unsigned char c : receiver) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '*';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first, so a space becomes %20 and a two-byte character
      // gives two escapes.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string MervoExtension::removeLeadingCharacter(std::string_view receiver) {
  if (receiver.empty()) return "";
  return std::string(receiver.substr(utf8SequenceLength(receiver, 0)));
}

std::string MervoExtension::removeTrailingCharacter(std::string_view receiver) {
  if (receiver.empty()) return "";
  return std::string(receiver.substr(0, lastCharacterStart(receiver)));
}

std::string MervoExtension::trimFirstLastCharacters(std::string_view receiver) {
  // The second removal works on what the first left, so a single character is not counted twice.
  const std::string rest = removeLeadingCharacter(receiver);
  return removeTrailingCharacter(rest);
}

// Doubling a unit of 0x8000 or more would drop its top bit, and with it a
// character of a stored password. Every doubled unit is even, so the top bit
// rides in the otherwise unused low bit: units below 0x8000 scramble exactly as
// files written so far hold them, and those files unscramble as before.
std::string MervoExtension::encryptedString(std::string_view receiver) {
  // This rotates the unit left by one bit: 0x8041 becomes 0x0083.
  return mapUnits(receiver, [](char16_t u) { return static_cast<char16_t>(((u << 1) & 0xFFFF) | (u >> 15)); });
}

std::string MervoExtension::decryptedString(std::string_view receiver) {
  // The opposite rotation: 0x0083 gives 0x0041 with the top bit restored, 0x8041.
  return mapUnits(receiver, [](char16_t u) { return static_cast<char16_t>((u >> 1) | ((u & 1) << 15)); });
}

std::string MervoExtension::standardizedPath(std::string_view path) { return standardizePath(path); }

}  // namespace tarsel
