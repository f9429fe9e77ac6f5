/*
 * Tests the MervoExtension helpers on strings and paths: version order, wildcard patterns and
 * matching, folder relations, escaping, trimming by character and a reversible change of UTF-16
 * code units. Most cases are pure input and output pairs, and the larger groups are tables whose
 * failure message shows the inputs. The search for a missing folder is the one test that needs
 * real directories, which it makes under a temporary root.
 */
#include "foundation/utils/MervoExtension.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/utils/Utf16.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using Ext = MervoExtension;

TEST(MervoExtensionTest, VersionComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Components may be longer than any integer type. 18446744073709551616 is 2^64, so a 64-bit
  // parse would wrap or clamp it and lose the difference from its neighbour 2^64 - 1.
  const Case cases[] = {
      {"7.2.3", "7.2.10", -1},
      {"7.2", "7.2.0", -1},  // not symmetric on trailing zeros
      {"7.2.0", "7.2", 0},
      {"1.10", "1.9", 1},
      {"1.2.1", "1.2", 1},
      {"1.2", "1.2", 0},
      {"1..a", "1", 0},  // empty and non-numeric components count 0
      {"1", "1..a", -1},
      {"1..a", "1.0.0", 0},
      {"2.0b3", "2.0b4", 0},  // only leading digits count
      {"3.4rc1", "3.5", -1},
      {"", "1", -1},
      {"10.99999999999999999999", "10.99999999999999999998", 1},  // beyond 64 bits
      {"4.12345678901234567890", "4.2", 1},
      {"5.000000000000000000001", "5.1", 0},  // leading zeros
      {"6.18446744073709551616", "6.18446744073709551615", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ext::compareToVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(Ext::isOlderThanVersion(c.a, c.b), c.expected == -1) << c.a << " vs " << c.b;
  }
}

TEST(MervoExtensionTest, EscapedPatternFromWildcardEntry) {
  // The rows fit this order: wrap the entry in stars, merge "**" to "*" once from the left, then
  // turn "?" into "*". So "**x" becomes "***x*" and then "**x*".
  EXPECT_EQ(Ext::escapedPattern("*.tmp"), "*.tmp*");
  EXPECT_EQ(Ext::escapedPattern("a_b?"), "*a\\_b**");  // the star made from "?" is not merged
  EXPECT_EQ(Ext::escapedPattern("a|b\\c"), "*a\\|b\\\\c*");
  EXPECT_EQ(Ext::escapedPattern("**x"), "**x*");  // one left-to-right pass
}

TEST(MervoExtensionTest, SearchExpressionMatching) {
  struct Case {
    const char* text;
    std::optional<std::string_view> expr;
    bool expected;
  };
  // Plain text is found anywhere without regard to case, but an expression with a wildcard must
  // also fit the end: "*.pdf" refuses "a.pdfx". The last row has many stars and no possible match,
  // where a matcher that retries every split would take an enormous number of steps.
  const Case cases[] = {
      {"/Users/x/Annual Report.pdf", "report", true},
      {"/Users/x/Annual Report.pdf", "REPORT.PDF", true},
      {"/Users/x/a.pdf", "*.pdf", true},
      {"/Users/x/a.pdfx", "*.pdf", false},
      {"a", "?", true},
      {"ab", "?", false},
      {"/a", "?", false},
      {"/a/bxc", "b?c", true},
      {"/a/bxcd", "b?c", false},
      {"/a/b_c.txt", "b_c", true},
      {"/a/b\\c", "b\\c", true},
      {"/a/bc", "b\\c", false},
      {"/Fotos/\xC3\x9C" "ber.jpg", "\xC3\xBC" "ber", true},  // Über vs über
      {"/x/\xF0\x9F\x98\x80.txt", "?.txt", true},
      {"anything", std::nullopt, false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ext::isStringMatchesExpression(c.text, c.expr), c.expected)
        << c.text << " ~ " << (c.expr ? std::string(*c.expr) : "(none)");
}

TEST(MervoExtensionTest, PathRelations) {
  // Mind the argument order: isChildOfFolder takes the folder first, isSubFolderOfFolder takes it
  // second. Equal paths count as a subfolder but not as a child. Names are compared whole, so
  // "/a/bc" is not inside "/a/b".
  EXPECT_TRUE(Ext::isChildOfFolder("/a/b", "/a/b/c"));
  EXPECT_FALSE(Ext::isChildOfFolder("/a/b", "/a/bc"));
  EXPECT_FALSE(Ext::isChildOfFolder("/a/b", "/a/b"));
  EXPECT_TRUE(Ext::isSubFolderOfFolder("/a/b", "/a/b"));
  EXPECT_TRUE(Ext::isSubFolderOfFolder("/a/b", "/a"));
  EXPECT_FALSE(Ext::isSubFolderOfFolder("/a/b", "/a/bc"));
  EXPECT_FALSE(Ext::isSubFolderOfFolder("/a/b", "/a/b/c"));
  EXPECT_TRUE(Ext::isChildOfHiddenFolder("/home/a/.cache/x"));
  EXPECT_FALSE(Ext::isChildOfHiddenFolder("/home/a/b.c"));

  // The longer path comes first here. A trailing slash and a "." component make no difference.
  EXPECT_TRUE(Ext::isSuperStringOf("/a/b/c", "/a"));
  EXPECT_TRUE(Ext::isSuperStringOf("/a/b/c", "/a/b/c/"));
  EXPECT_TRUE(Ext::isSuperStringOf("/a/b/c", "/a/./b"));
  EXPECT_TRUE(Ext::isSuperStringOf("/a/b", "/"));
  EXPECT_FALSE(Ext::isSuperStringOf("/a/b/c", "/a/x"));
  EXPECT_FALSE(Ext::isSuperStringOf("/a/bc", "/a/b"));
  EXPECT_FALSE(Ext::isSuperStringOf("/a/b", "/a/b/c"));
}

TEST(MervoExtensionTest, FindsTopmostMissingFolderUpToTheStopFolder) {
  test::TempRoot root;
  std::filesystem::create_directories(root.at("/a"));
  std::string missing;
  EXPECT_TRUE(Ext::isAnyNonExistentDirectoryInPath(root.at("/a/b/c/d"), root.path(), &missing));
  // With b, c and d all absent, the reported path is b, the first one that would have to be
  // created.
  EXPECT_EQ(missing, root.at("/a/b"));
  std::filesystem::create_directories(root.at("/a/b/c/d"));
  // Cleared so that the check below can tell an untouched output from the result of the first
  // call.
  missing.clear();
  EXPECT_FALSE(Ext::isAnyNonExistentDirectoryInPath(root.at("/a/b/c/d"), root.path(), &missing));
  EXPECT_EQ(missing, "");
  // The walk does not look above the stop folder.
  EXPECT_FALSE(Ext::isAnyNonExistentDirectoryInPath(root.at("/a"), root.at("/a"), nullptr));
}

TEST(MervoExtensionTest, EscapingForSqlAndForms) {
  EXPECT_EQ(Ext::escapeDoubleQuotes("say \"hi\""), "say \"\"hi\"\"");
  // A space becomes %20, not "+". Letters, digits and "-._*" stay as they are, while "~" is
  // escaped too. Text outside ASCII is escaped byte by byte in its UTF-8 form, so one "é" gives
  // two escapes.
  EXPECT_EQ(Ext::stringByAddingRFC3875PercentEscapesUsingEncodingForKey("a b&c"), "a%20b%26c");
  EXPECT_EQ(Ext::stringByAddingRFC3875PercentEscapesUsingEncodingForKey("AZaz09-._*"), "AZaz09-._*");
  EXPECT_EQ(Ext::stringByAddingRFC3875PercentEscapesUsingEncodingForKey("~,!'\"();:@&=+$/?%#[]{}<>^ `\\|"),
            "%7E%2C%21%27%22%28%29%3B%3A%40%26%3D%2B%24%2F%3F%25%23%5B%5D%7B%7D%3C%3E%5E%20%60%5C%7C");
  EXPECT_EQ(Ext::stringByAddingRFC3875PercentEscapesUsingEncodingForKey("\xC3\xA9"), "%C3%A9");
}

TEST(MervoExtensionTest, CharacterTrimmingKeepsWholeCharacters) {
  EXPECT_EQ(Ext::removeLeadingCharacter(""), "");
  EXPECT_EQ(Ext::removeTrailingCharacter(""), "");
  EXPECT_EQ(Ext::removeLeadingCharacter("/Documents/a.txt"), "Documents/a.txt");
  EXPECT_EQ(Ext::removeTrailingCharacter("abc/"), "abc");
  // The emoji takes four bytes and "é" takes two. Removing a single byte would leave text that is
  // not valid UTF-8.
  EXPECT_EQ(Ext::removeLeadingCharacter("\xF0\x9F\x98\x80x"), "x");
  EXPECT_EQ(Ext::removeTrailingCharacter("x\xC3\xA9"), "x");
  EXPECT_EQ(Ext::trimFirstLastCharacters("'NAME'"), "NAME");
  EXPECT_EQ(Ext::trimFirstLastCharacters("''"), "");
}

// Each 16-bit unit is rotated left by one bit, which is plain doubling below 0x8000: "a" is 0x61
// and becomes 0xC2. For 0x8001 the top bit moves to the bottom and gives 0x0003, and decoding
// rotates it back.
TEST(MervoExtensionTest, ScrambleDoublesEachCodeUnit) {
  EXPECT_EQ(Ext::encryptedString("abc"), "\xC3\x82\xC3\x84\xC3\x86");  // ÂÄÆ
  EXPECT_EQ(Ext::decryptedString("\xC3\x82\xC3\x84\xC3\x86"), "abc");
  EXPECT_EQ(Ext::encryptedString(""), "");
  // Every code unit below 0x8000 comes back, surrogate halves included.
  std::u16string all;
  for (char32_t u = 1; u < 0x8000; ++u) all.push_back(static_cast<char16_t>(u));
  const std::string text = utf16::toUtf8(all);
  const std::string scrambled = Ext::encryptedString(text);
  // Doubling turns units from 0x6C00 on into surrogate values, 0x6C00 itself into 0xD800. The
  // count must still match, so such halves have to survive in the UTF-8 form.
  EXPECT_EQ(utf16::length(scrambled), all.size());
  EXPECT_EQ(Ext::decryptedString(scrambled), text);
  // Units of 0x8000 or more keep their top bit (plain doubling lost it) ...
  EXPECT_EQ(utf16::fromUtf8(Ext::encryptedString("\xE8\x80\x81"), true), std::u16string(1, 0x0003));
  EXPECT_EQ(Ext::decryptedString(Ext::encryptedString("\xE8\x80\x81")), "\xE8\x80\x81");  // U+8001
  // ... while stored texts scrambled the plain way (even units) read as before.
  EXPECT_EQ(Ext::decryptedString(utf16::toUtf8(std::u16string(1, 0x0002))), "\x01");
  // A password with CJK characters and one outside the BMP survives.
  const std::string cjk = "\xE8\x9E\xBA\xE9\xBE\x8D";  // 螺龍
  EXPECT_EQ(Ext::decryptedString(Ext::encryptedString(cjk)), cjk);
  // The last character is a surrogate pair, and both halves are above 0x8000, so this exercises
  // the top bit on each of them.
  const std::string pw = "p\xC3\xA4ss\xF0\x9F\x94\x91";
  EXPECT_EQ(Ext::decryptedString(Ext::encryptedString(pw)), pw);
}

}  // namespace
}  // namespace tarsel
