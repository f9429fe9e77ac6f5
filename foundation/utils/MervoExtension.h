#pragma once
// MervoExtension: the string operations the rest of the system uses for paths,
// exclusion and search patterns, SQL string literals, form values, version
// numbers and the stored-string scramble. Each takes the text it works on (the
// "receiver") first and returns a new value; none has state.
//
// Texts are UTF-8. Lengths and single-character operations count UTF-16 code
// units, as the platform strings of the peers do; an operation never leaves
// half of a surrogate pair behind (it removes the whole character instead).
// All operations are safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

class MervoExtension {
 public:
  // Versions: dot-separated components compared by their leading decimal
  // digits (0 when none; any number of digits). The rule is deliberately not
  // symmetric: "7.2" against "7.2.0" is -1, "7.2.0" against "7.2" is 0.
  static int compareToVersion(std::string_view receiver, std::string_view version);
  static bool isOlderThanVersion(std::string_view receiver, std::string_view version);

  // A user's wildcard exclusion entry turned into its match pattern:
  // "*" + entry + "*", "**" -> "*", "?" -> "*", "\" -> "\\", "|" -> "\|", "_" -> "\_".
  static std::string escapedPattern(std::string_view receiver);

  // Whether the receiver (a path) matches a user's search expression, case
  // ignored: an expression without "*" or "?" is searched anywhere in the text;
  // "*" matches any run, "?" one character. No expression: false.
  static bool isStringMatchesExpression(std::string_view receiver, std::optional<std::string_view> expression);

  // Path relations (texts, no file-system access).
  static bool isChildOfHiddenFolder(std::string_view receiver);               // contains "/."
  static bool isChildOfFolder(std::string_view receiver, std::string_view path);      // path inside receiver
  static bool isSubFolderOfFolder(std::string_view receiver, std::string_view path);  // receiver is path or inside it
  // The standardized path equals the standardized receiver or one of its ancestors.
  static bool isSuperStringOf(std::string_view receiver, std::string_view path);

  // Walks up from the standardized receiver (the receiver first) until the stop
  // folder, "/" or a path no longer than the stop folder; true when a path on
  // the way does not exist, *topmostMissing (when given) then the topmost one.
  static bool isAnyNonExistentDirectoryInPath(std::string_view receiver, std::string_view stopFolder,
                                              std::string* topmostMissing);

  // Every double quote doubled (SQL string literals).
  static std::string escapeDoubleQuotes(std::string_view receiver);

  // Form-value escaping of the UTF-8 bytes: everything but letters, digits,
  // "-", ".", "_" and "*" becomes %XX (upper-case hexadecimal).
  static std::string stringByAddingRFC3875PercentEscapesUsingEncodingForKey(std::string_view receiver);

  // The text without its first / last character; an empty text comes back
  // unchanged. trimFirstLastCharacters drops both ("" for texts shorter than two).
  static std::string removeLeadingCharacter(std::string_view receiver);
  static std::string removeTrailingCharacter(std::string_view receiver);
  static std::string trimFirstLastCharacters(std::string_view receiver);

  // The stored-string scramble: each UTF-16 code unit u becomes (2u mod 65536),
  // and back u / 2. A unit of 0x8000 or more also sets the low bit, which the
  // plain doubling never does, so it comes back whole instead of losing its top
  // bit. The scrambled form may hold lone surrogates; they are kept in their
  // generalized UTF-8 form so that the text unscrambles back exactly. A text
  // that is not UTF-8 gives "".
  static std::string encryptedString(std::string_view receiver);
  static std::string decryptedString(std::string_view receiver);

  // The platform's path standardization: a leading "~" expanded with $HOME,
  // "." and empty components and a trailing "/" removed, ".." resolved in
  // absolute paths (at "/" it stays "/").
  static std::string standardizedPath(std::string_view path);
};

}  // namespace tarsel
