// Like-matches that ignore case and accents, as the exclusions pane compares
// a chosen path with the listed rows.
#include "foundation/utils/FoldedText.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(FoldedText, LikeMatchIgnoresCaseAndAccents) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"/Users/anna/Résumé", "/users/anna/RESUME", true},
      {"/Users/anna/Straße", "/users/anna/STRASSE", true},
      {"/Users/anna/Ångström.txt", "/users/anna/angstrom.TXT", true},
      {"/Users/anna/Photos 2024", "/Users/anna/Photos*", true},
      {"/Users/anna/Photos", "/Users/anna/Photos*", true},
      {"/Users/anna/a.txt", "/Users/anna/?.txt", true},
      {"/Users/anna/ab.txt", "/Users/anna/?.txt", false},
      {"/Users/anna/Photos", "/Users/anna/Photo", false},
      {"/Users/anna/Music", "*/M*c", true},
      {"/Users/anna/Music", "*/M*x", false},
      {"", "", true},
      {"/a", "", false},
      {"caf\xff", "CAF\xff", true},  // a byte that is not UTF-8 stands for itself
  };
  for (const auto& c : cases)
    EXPECT_EQ(isLikeMatchIgnoringCaseAndAccents(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(FoldedText, ManyStarsStayFast) {
  const std::string text(2000, 'a');
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_FALSE(isLikeMatchIgnoringCaseAndAccents(text, pattern));
}

}  // namespace
}  // namespace tarsel
