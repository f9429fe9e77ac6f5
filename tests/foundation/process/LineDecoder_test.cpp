/*
 * Feeds the decoder chunks cut as reads from a pipe may cut them, and checks that each feed
 * returns complete lines while the unfinished tail waits for its newline or for takeRemainder. The
 * last test checks the UTF-8 validation on its own.
 */
#include "foundation/process/LineDecoder.h"

#include <gtest/gtest.h>

#include "foundation/process/TextDecoding.h"

namespace tarsel {
namespace {

TEST(LineDecoder, LineSplitAcrossReadsIsJoinedBeforeItIsHandedOn) {
  LineDecoder d;
  EXPECT_EQ(d.feed("<item fname=\"a\"/>\n<item fna"), "<item fname=\"a\"/>\n");
  EXPECT_EQ(d.feed("me=\"b\""), "");
  EXPECT_EQ(d.feed("/>\n"), "<item fname=\"b\"/>\n");
  EXPECT_FALSE(d.hasRemainder());
}

TEST(LineDecoder, MultiByteCharacterSplitAcrossReadsArrivesWhole) {
  LineDecoder d;
  const std::string euro = "\xE2\x82\xAC";  // U+20AC
  // The byte E2 alone is not valid UTF-8, but it is not judged until its line is complete.
  EXPECT_EQ(d.feed("price " + euro.substr(0, 1)), "");
  EXPECT_EQ(d.feed(euro.substr(1) + "5\n"), "price " + euro + "5\n");
}

TEST(LineDecoder, InvalidUtf8LineIsReadAsMacRomanWithoutSpoilingItsNeighbours) {
  LineDecoder d;
  // The encoding is chosen line by line, even when one feed brings both lines.
  EXPECT_EQ(d.feed("caf\x8E\nna\xC3\xAFve\n"), "caf\xC3\xA9\nna\xC3\xAFve\n");  // é from Mac OS Roman, ï kept
}

TEST(LineDecoder, OutputWithoutFinalNewlineStaysUntilTakenAsRemainder) {
  LineDecoder d;
  EXPECT_EQ(d.feed("first\nlast"), "first\n");
  EXPECT_TRUE(d.hasRemainder());
  EXPECT_EQ(d.takeRemainder(), "last");
  EXPECT_FALSE(d.hasRemainder());
}

// The last row puts eight ASCII bytes before the bad one, so skipping ahead over ASCII must not
// skip the tail.
TEST(TextDecoding, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain ascii", true},
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xC0\xAF", false},              // overlong "/"
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE2\x82", false},              // truncated
      {"abcdefgh\x80", false},          // stray continuation after the fast path
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace tarsel
