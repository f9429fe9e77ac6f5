/*
 * Tests the request-value encoding, its decoder, the Base64 reader beneath them and the
 * server-time digits. Encoding puts a pad digit and a ten-digit length before the text, which is
 * filled with "#" and rotated in groups of four; the result goes through Base64, is rotated again
 * and goes through Base64 once more. The helper innerLayer undoes the outer steps so that a test
 * can look at the header, and a lambda called wrap does the reverse to build inputs for the
 * decoder.
 */
#include "foundation/utils/urlEncode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/utils/Utf16.h"

namespace tarsel {
namespace {

std::string asText(const std::vector<std::uint8_t>& d) { return std::string(d.begin(), d.end()); }

// Peels the two Base64 layers of an encoded value: "p" + "%010d" + rotated text.
std::string innerLayer(const std::string& encoded) {
  auto outer = urlEncode::base64DecodeString(encoded);
  EXPECT_TRUE(outer);
  // The outer Base64 holds the inner Base64 text with its groups rotated, so they must be turned
  // back before the second decode.
  const auto units = *utf16::fromUtf8(asText(*outer));
  auto inner = urlEncode::base64DecodeString(utf16::toUtf8(urlEncode::swapCharsToDec(units)));
  EXPECT_TRUE(inner);
  return asText(*inner);
}

TEST(UrlEncodeTest, EncodesTheWorkedExample) {
  EXPECT_EQ(urlEncode::encodePerRequirement("abc"), "d01UQXdNREF3TURBak1ETWpZV0o=");
  // The three units take one "#" to fill a group, "abc#" rotates to "#abc", and the header is pad
  // digit 1 followed by 0000000003.
  EXPECT_EQ(innerLayer("d01UQXdNREF3TURBak1ETWpZV0o="), "10000000003#abc");
  EXPECT_EQ(urlEncode::decodePerRequirement("d01UQXdNREF3TURBak1ETWpZV0o="), "abc");
}

TEST(UrlEncodeTest, LengthMultipleOfFourGetsFourPadCharacters) {
  const std::string enc = urlEncode::encodePerRequirement("abcd");
  // The pad is 4 - length % 4, so it runs from 1 to 4 and a whole group still gets four "#". The
  // text group "abcd" turns into "dabc"; the group of pads looks the same after rotation.
  EXPECT_EQ(innerLayer(enc), "40000000004dabc####");
  EXPECT_EQ(urlEncode::decodePerRequirement(enc), "abcd");
}

TEST(UrlEncodeTest, EncodingIsDeterministicAndEmptyStaysEmpty) {
  EXPECT_EQ(urlEncode::encodePerRequirement("user@example.com"), urlEncode::encodePerRequirement("user@example.com"));
  // Empty text has no header or padding at all; it stays empty in both directions.
  EXPECT_EQ(urlEncode::encodePerRequirement(""), "");
  EXPECT_EQ(urlEncode::decodePerRequirement(""), "");
}

TEST(UrlEncodeTest, LengthCountsUtf16CodeUnits) {
  // "é" is one code unit (two UTF-8 bytes); the emoji is two code units.
  EXPECT_EQ(innerLayer(urlEncode::encodePerRequirement("\xC3\xA9")).substr(0, 11), "30000000001");
  // The first 11 characters are the pad digit and the ten length digits. One unit needs three pads
  // and two units need two.
  EXPECT_EQ(innerLayer(urlEncode::encodePerRequirement("\xF0\x9F\x98\x80")).substr(0, 11), "20000000002");
}

TEST(UrlEncodeTest, RoundTripsNonAsciiAndCharactersOutsideTheBmp) {
  const std::vector<std::string> texts = {
      "a", "ab", "abc", "abcd", "abcde", "machine-ID/42",
      "J\xC3\xBCrgen M\xC3\xBCller",                          // Jürgen Müller
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",                 // 日本語
      "\xF0\x9F\x98\x80",                                     // one emoji
      "abc\xF0\x9F\x98\x80",                                  // pair parted by the rotation
      "a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x80" "c\xF0\x9F\x98\x80" "d",
      "####", "0000000000", std::string(1000, 'x'),
  };
  // In "abc" plus an emoji the first surrogate is the fourth unit and moves to the front of its
  // group, away from its partner. The inner bytes then hold lone halves, which the decoder has to
  // accept until the rotation is undone.
  for (const auto& t : texts) {
    const std::string enc = urlEncode::encodePerRequirement(t);
    ASSERT_FALSE(enc.empty()) << t;
    EXPECT_EQ(urlEncode::decodePerRequirement(enc), t) << t;
  }
  // Every position of a non-BMP character against the groups of four.
  for (std::size_t lead = 0; lead < 8; ++lead) {
    const std::string t = std::string(lead, 'x') + "\xF0\x90\x8D\x88" + "y";
    EXPECT_EQ(urlEncode::decodePerRequirement(urlEncode::encodePerRequirement(t)), t) << lead;
  }
}

TEST(UrlEncodeTest, WebSocketVariantAddsNoPadForWholeGroups) {
  // Here the pad is 0 when the length is a multiple of four. The ordinary decoder reads this form
  // too, because it goes by the pad digit.
  EXPECT_EQ(innerLayer(urlEncode::encodePerRequirementForWebSock("abcd")), "00000000004dabc");
  EXPECT_EQ(innerLayer(urlEncode::encodePerRequirementForWebSock("abc")), "10000000003#abc");
  EXPECT_EQ(urlEncode::decodePerRequirement(urlEncode::encodePerRequirementForWebSock("abcd")), "abcd");
}

TEST(UrlEncodeTest, DecoderRefusesTextTheEncoderNeverProduced) {
  const std::string good = urlEncode::encodePerRequirement("hello world");
  // Builds the two outer layers around an arbitrary inner text.
  auto wrap = [](const std::string& inner) {
    const std::string once = urlEncode::base64EncodeData(inner);
    // Rotation drops an incomplete group, but padded Base64 comes in whole groups of four, so
    // nothing is lost here.
    return urlEncode::base64EncodeData(utf16::toUtf8(urlEncode::swapCharsToEnc(*utf16::fromUtf8(once))));
  };
  ASSERT_EQ(urlEncode::decodePerRequirement(wrap("10000000003#abc")), "abc");  // the wrapper is right
  // Header and body have to agree. With pad 1 and a body of four characters the length can only be
  // 3, so the same body under 2 or 4 is refused.
  const std::vector<std::string> foreign = {
      "not base64 $$$",
      "YWJj",                                 // Base64 of "abc", no inner layer
      good.substr(0, good.size() - 4),        // truncated
      good + "QUJD",                          // trailing group
      wrap("1000000000"),                     // no room for a header
      wrap("x0000000003#abc"),                // header not digits
      wrap("1000000000A#abc"),
      wrap("10000000004#abc"),                // length disagrees with header
      wrap("10000000002#abc"),
      wrap("70000000001###a"),                // impossible pad count
      wrap("10000000003xabc"),                // pad is not "#"
      wrap("10000000003#ab"),                 // partial group
      wrap(std::string("10000000001") + "\xFF\xFE\xFD\xFC"),  // not UTF-8
      wrap("19999999999#abc"),
      urlEncode::base64EncodeData(std::string("\x80\x81\x82\x83")),
  };
  for (const auto& f : foreign) {
    // The plain decoder answers a refusal with "", the same as for empty input; the checked one
    // returns a result that tests false.
    EXPECT_EQ(urlEncode::decodePerRequirement(f), "") << f;
    EXPECT_FALSE(urlEncode::decodePerRequirementChecked(f)) << f;
  }
  // A lone surrogate in the decoded text is refused, not passed on.
  const std::u16string lone = {u'#', 0xD83D, u'a', u'b'};  // rotation of "\uD83Dab#"
  EXPECT_EQ(urlEncode::decodePerRequirement(wrap("10000000003" + utf16::toUtf8(lone))), "");
}

TEST(UrlEncodeTest, GroupRotationDropsAnIncompleteGroup) {
  // The last character of a group moves to the front, "abcd" to "dabc", and the leftover "ef" is
  // dropped. Callers must therefore pad to a multiple of four first.
  EXPECT_EQ(urlEncode::swapCharsToEnc(u"abcdef"), u"dabc");
  EXPECT_EQ(urlEncode::swapCharsToDec(u"dabcheFg"), u"abcdeFgh");
  EXPECT_EQ(urlEncode::swapCharsToDec(urlEncode::swapCharsToEnc(u"12345678")), u"12345678");
}

TEST(UrlEncodeTest, Base64DecoderFollowsThePeersRules) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Spaces, line breaks and "=" are skipped wherever they stand, and the remaining characters are
  // counted. Two left over give one byte and three give two, but a single one holds just 6 bits
  // and is refused. Other characters fail, "-" of the URL alphabet among them.
  const std::vector<Case> cases = {
      {"YWJj", "abc"},      {"YW Jj", "abc"},   {"YWJj\n", "abc"},  {"Y\r\nW=J=j", "abc"},
      {"YQ==", "a"},        {"YQ", "a"},        {"YWI", "ab"},      {"", ""},
      {"Y", std::nullopt},  {"YWJjZ", std::nullopt},                {"YW$j", std::nullopt},
      {"YWJj\xC3\xA9", std::nullopt},           {"YW-j", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = urlEncode::base64DecodeString(c.in);
    if (!c.out) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(asText(*got), *c.out) << c.in;
    }
  }
  EXPECT_EQ(urlEncode::base64EncodeData(std::string_view("")), "");
  EXPECT_EQ(urlEncode::base64EncodeData(std::string_view("abcd")), "YWJjZA==");
  // The length is given because the data starts with a zero byte, where a constructor working from
  // the pointer alone would stop.
  const std::string binary("\x00\xFF\x10\x80", 4);
  EXPECT_EQ(asText(*urlEncode::base64DecodeString(urlEncode::base64EncodeData(binary))), binary);
}

TEST(UrlEncodeTest, ServerTimeEncodingSwapsHalvesOfEachGroup) {
  // The digits are filled with zeros on the right to 16, and each group of four swaps its halves:
  // 1577 8368 0000 0000 becomes 7715 6883 0000 0000.
  EXPECT_EQ(urlEncode::encryptServerTime(std::int64_t{1577836800}), "7715688300000000");
  EXPECT_EQ(urlEncode::encryptServerTime(std::string_view("1577836800")), "7715688300000000");
  EXPECT_EQ(urlEncode::decrtyptServerTime("7715688300000000"), "1577836800");
  // These times all have ten digits. Decoding has to return ten, since it could not tell zeros
  // added as fill from those that end a time such as 1000000000.
  for (std::int64_t t : {1000000000LL, 1234567890LL, 1700000001LL, 2147483647LL, 9999999999LL}) {
    EXPECT_EQ(urlEncode::decrtyptServerTime(urlEncode::encryptServerTime(t)), std::to_string(t));
  }
  EXPECT_EQ(urlEncode::decrtyptServerTime("12345"), "");
  EXPECT_EQ(urlEncode::decrtyptServerTime("123456"), "");
  // The text form reads the leading number, past spaces and up to the first other character.
  EXPECT_EQ(urlEncode::encryptServerTime(std::string_view("  42abc")), urlEncode::encryptServerTime(std::int64_t{42}));
}

}  // namespace
}  // namespace tarsel
