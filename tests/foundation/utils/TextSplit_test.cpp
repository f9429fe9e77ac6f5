/*
 * Checks that splitText returns one piece more than the separators it finds, treats a separator of
 * several characters as a unit, and leaves the text whole when the separator is empty.
 */
#include "foundation/utils/TextSplit.h"

#include <gtest/gtest.h>

namespace tarsel::test {
namespace {

TEST(TextSplit, EveryPieceIsKeptEmptyOnesToo) {
  struct Case {
    std::string text, separator;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", "/", {""}},
      {"a", "/", {"a"}},
      {"a//b", "/", {"a", "", "b"}},
      {"/a/", "/", {"", "a", ""}},
      {"x\r\ny\r\n", "\r\n", {"x", "y", ""}},
      {"a\r\nb", "\n", {"a\r", "b"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitText(c.text, c.separator), c.pieces) << c.text;
}

}  // namespace
}  // namespace tarsel::test
