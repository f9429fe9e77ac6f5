/*
 * Checks strict and lenient conversion between UTF-8 and UTF-16 code units.
 */
#include "foundation/utils/Utf16.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(Utf16Test, RefusesBytesThatAreNotUtf8) {
  // The rows cover overlong forms of "/", a value above U+10FFFF, sequences cut short, a stray
  // continuation byte and a byte UTF-8 does not use.
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xF4\x90\x80\x80", "\xC3", "\xE2\x82", "\x80", "\xFF"})
    EXPECT_FALSE(utf16::fromUtf8(bad)) << bad;
  // An encoded surrogate is read only when asked for.
  EXPECT_FALSE(utf16::fromUtf8("\xED\xA0\xBD"));
  EXPECT_EQ(utf16::fromUtf8("\xED\xA0\xBD", true), std::u16string(1, 0xD83D));
}

TEST(Utf16Test, CountsCodeUnitsAndKeepsLoneSurrogates) {
  // One unit each for "a" and "é", two for the emoji.
  EXPECT_EQ(utf16::length("a\xC3\xA9\xF0\x9F\x98\x80"), 4u);
  const std::u16string lone = {u'a', 0xDC00, u'b'};
  EXPECT_FALSE(utf16::toUtf8Strict(lone));
  EXPECT_EQ(utf16::fromUtf8(utf16::toUtf8(lone), true), lone);
  const std::u16string pair = {0xD83D, 0xDE00};
  EXPECT_EQ(utf16::toUtf8Strict(pair), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace tarsel
