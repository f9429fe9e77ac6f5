#pragma once
// Comparisons that ignore case and accents, as users expect of names they
// type: "Résumé" equals "resume", "STRASSE" equals "straße" (full case
// folding), and the like-match of a text against a pattern in which "*"
// stands for any run of characters and "?" for one character.
//
// Texts are UTF-8; a byte that is not UTF-8 stands for itself. Stateless;
// any thread.

#include <string>
#include <string_view>

namespace tarsel {

// The text decomposed (NFD), without its combining marks, case-folded.
std::u32string foldedCodePoints(std::string_view text);
// True when `text` matches `pattern` ("*" any run, "?" one character), case
// and accents ignored. An empty pattern matches only the empty text.
bool isLikeMatchIgnoringCaseAndAccents(std::string_view text, std::string_view pattern);

}  // namespace tarsel
