/*
 * Checks the property list reader and writer, and the keyed archive reader beside them, from three
 * sides. Values are written as XML or binary and read back for comparison. Byte strings made by
 * hand, from hex or by small generators, go to parsePlist, where bad ones must come back as a
 * failed result instead of ending the process. Files are written and read under a temporary root.
 * The NUL and nesting tests also feed similar input that must be accepted, so a reader that
 * refuses too much fails here as well.
 */
#include "foundation/values/Plist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/files/AtomicFile.h"
#include "foundation/values/KeyedArchive.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// The date is a whole number of seconds because XML keeps no fraction; a value ending in .5 would
// break the XML round trip. 1 << 40 does not fit in 32 bits, the blob holds both 0 and 255, and
// the name needs XML escaping as well as a character that takes two UTF-16 units.
Value sample() {
  return Value::makeDictionary({
      {"port", 50123},
      {"negative", -42},
      {"big", static_cast<long long>(1) << 40},
      {"ratio", 0.25},
      {"name", "Ünïcode 🎉 & <tags>"},
      {"flag", true},
      {"blob", Value(Value::Data{0, 1, 2, 255})},
      {"when", Value::dateFromSeconds1970(1709672823)},
      {"list", Value::makeArray({1, "two", Value::makeDictionary({{"k", "v"}})})},
  });
}

// parsePlist is not told the format, so it has to tell XML from binary by the bytes alone.
TEST(Plist, RoundTripsThroughXmlAndBinary) {
  for (PlistFormat f : {PlistFormat::Xml, PlistFormat::Binary}) {
    auto bytes = serializePlist(sample(), f);
    ASSERT_TRUE(bytes.isOk());
    auto back = parsePlist(*bytes);
    ASSERT_TRUE(back.isOk()) << back.status().message();
    EXPECT_EQ(*back, sample());
  }
}

TEST(Plist, BinaryKeepsSubSecondDatesXmlKeepsWholeSeconds) {
  Value v = Value::makeDictionary({{"when", Value::dateFromSeconds1970(1709672823.5)}});
  auto bin = parsePlist(*serializePlist(v, PlistFormat::Binary));
  ASSERT_TRUE(bin.isOk());
  EXPECT_DOUBLE_EQ(bin->get("when")->date().secondsSince1970, 1709672823.5);
  auto xml = parsePlist(*serializePlist(v, PlistFormat::Xml));
  ASSERT_TRUE(xml.isOk());
  EXPECT_DOUBLE_EQ(xml->get("when")->date().secondsSince1970, 1709672823.0);
}

// The value holds no date and no data, since JSON has no type for either and the first step of the
// chain could not carry them plainly.
TEST(Plist, ValueJsonXmlBinaryChainKeepsTheValue) {
  Value v = Value::makeDictionary({{"a", Value::makeArray({1, 2.5, "x", false})}, {"b", "c"}});
  auto viaJson = Value::fromJson(v.toJson());
  ASSERT_TRUE(viaJson.isOk());
  auto xml = serializePlist(*viaJson, PlistFormat::Xml);
  auto fromXml = parsePlist(*xml);
  auto bin = serializePlist(*fromXml, PlistFormat::Binary);
  auto fromBin = parsePlist(*bin);
  ASSERT_TRUE(fromBin.isOk());
  EXPECT_EQ(*fromBin, v);
}

// The text does not come from serializePlist, so a mistake shared by writer and reader cannot
// cancel out here as it could in a round trip. The host also shows that &amp; is decoded to a
// single &.
TEST(Plist, ReadsAHandWrittenXmlPlist) {
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>port</key><integer>4437</integer><key>host</key><string>a&amp;b</string></dict></plist>)";
  auto v = parsePlist(xml);
  ASSERT_TRUE(v.isOk());
  EXPECT_EQ(v->integerFor("port"), 4437);
  EXPECT_EQ(v->stringFor("host"), "a&b");
}

TEST(Plist, MalformedInputFailsCleanly) {
  // Four ways to be wrong: no bytes, XML cut off after a key, a binary header without the 32-byte
  // trailer that the format ends with, and text of neither format.
  for (std::string bad : {std::string(""), std::string("<plist><dict><key>a</key>"), std::string("bplist00\x01\x02", 10),
                          std::string("not a plist at all")}) {
    EXPECT_FALSE(parsePlist(bad).isOk()) << bad;
  }
}

// Turns each pair of hex digits into one byte, so "516b" gives 0x51 and 'k'. An odd digit at the
// end is dropped by the loop condition, and std::stoi throws on a pair that does not start as a
// number.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The parser underneath stops the process on a string or key holding NUL, and
// cuts an ASCII one silently; a user writes such files in his own home.
TEST(Plist, ADocumentWithNulInAStringOrKeyIsMalformedNotAStop) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The XML literals need an explicit length, because building a std::string from a plain literal
  // stops at the first NUL. In the ASCII case d10102 is a dictionary of one entry with key object
  // 1 and value object 2, 516b is the one-character string "k", and 53610062 is a three-character
  // string with NUL in the middle. 080b0d are the offsets of the three objects, and the trailer
  // gives the table's own offset, 0x11.
  const Case cases[] = {
      {"XML string with a raw NUL",
       std::string("<plist version=\"1.0\"><dict><key>TarselUsername</key><string>a\0b</string></dict></plist>", 80)},
      {"XML key with a raw NUL", std::string("<plist version=\"1.0\"><dict><key>a\0b</key><string>x</string></dict></plist>", 70)},
      {"binary UTF-16 string with NUL",
       fromHex("62706c6973743030d10102516b6300e900000062080b0d0000000000000101000000000000000300000000000000000000000000000014")},
      {"binary UTF-16 key with NUL",
       fromHex("62706c6973743030d101026300e90000006b5176080b120000000000000101000000000000000300000000000000000000000000000014")},
      {"binary ASCII string with NUL",
       fromHex("62706c6973743030d10102516b5361006208"
               "0b0d0000000000000101000000000000000300000000000000000000000000000011")},
  };
  for (const auto& c : cases) {
    auto parsed = parsePlist(c.bytes);
    ASSERT_FALSE(parsed.isOk()) << c.what;
    // Broken input can be refused for many reasons; asking for "NUL" in the context shows that
    // this check caught it.
    EXPECT_NE(parsed.status().context().find("NUL"), std::string::npos) << c.what << ": " << parsed.status().context();
  }
  // The same shapes without the NUL read as they should.
  auto ascii = parsePlist(fromHex("62706c6973743030d10102516b5361786208"
                                  "0b0d0000000000000101000000000000000300000000000000000000000000000011"));
  ASSERT_TRUE(ascii.isOk()) << ascii.status().context();
  EXPECT_EQ(ascii->stringFor("k"), "axb");
  // 63 marks three UTF-16 units, 00e9 0078 0062, which must come back as UTF-8: the first becomes
  // the two bytes C3 A9, the others stay "xb".
  auto utf16 = parsePlist(fromHex("62706c6973743030d10102516b6300e900780062080b0d0000000000000101000000000000000300000000000000000000000000000014"));
  ASSERT_TRUE(utf16.isOk()) << utf16.status().context();
  EXPECT_EQ(utf16->stringFor("k"), "\xC3\xA9xb");
}

// An ASCII string object holding a byte past ASCII is read by the parser as
// bytes that are no UTF-8: written back, they make a file nothing reads again
// (a whole schedule file lost to one such name). The file is refused instead.
TEST(Plist, AnAsciiStringWithAByteBeyondAsciiIsMalformed) {
  // The first document has the byte 0x94 in the value, the second in the key, so both places are
  // covered.
  for (const char* hex : {"62706c6973743030d10102516b5361946208" "0b0d0000000000000101000000000000000300000000000000000000000000000011",
                          "62706c6973743030d1010251945361786208" "0b0d0000000000000101000000000000000300000000000000000000000000000011"}) {
    SCOPED_TRACE(hex);
    auto parsed = parsePlist(fromHex(hex));
    ASSERT_FALSE(parsed.isOk());
    EXPECT_NE(parsed.status().context().find("past ASCII"), std::string::npos) << parsed.status().context();
  }
  // The archive is made with plain "aXb" and patched afterwards. Swapping one byte for another
  // keeps the length, so the offsets in the binary list stay right and the byte 0x94 is the only
  // thing to object to.
  auto archived = KeyedArchive::archivedData(Value(Value::makeDictionary({{"destination", "aXb"}})));
  ASSERT_TRUE(archived) << archived.status().context();
  std::string bytes = *archived;
  const auto at = bytes.find("aXb");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = '\x94';
  auto r = KeyedArchive::unarchive(bytes, "root");
  ASSERT_FALSE(r);
  EXPECT_NE(r.status().context().find("past ASCII"), std::string::npos) << r.status().context();
}

// Writes the low `width` bytes of v, highest first: 258 with width 4 gives 00 00 01 02. Higher
// bits are dropped without notice, and width must not pass 8, or the shift would exceed the 64
// bits of v.
void appendBigEndian(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A binary list of `count` arrays, array i holding `refsEach` references to
// array i + 1 (the last one empty), with array 0 on top.
std::string chainOfArrays(std::size_t count, int refsEach) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < count; ++i) {
    offsets.push_back(out.size());
    if (i + 1 == count) {
      out += '\xA0';
      continue;
    }
    // The low four bits of the marker hold the number of references, and 15 there means that a
    // longer count follows, so refsEach must stay below 15.
    out += static_cast<char>(0xA0 | refsEach);
    for (int r = 0; r < refsEach; ++r) appendBigEndian(out, i + 1, 4);
  }
  const std::size_t table = out.size();
  for (std::size_t o : offsets) appendBigEndian(out, o, 4);
  // The trailer: six zero bytes, then the width of an offset and of a reference. Both are 4 to
  // match the appendBigEndian calls above; two bytes could not number 100,000 arrays.
  out += std::string(6, '\0');
  out += "\x04\x04";
  appendBigEndian(out, count, 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

std::string nestedXmlArrays(std::size_t depth) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  for (std::size_t i = 0; i < depth; ++i) out += "<array>";
  for (std::size_t i = 0; i < depth; ++i) out += "</array>";
  return out + "</plist>";
}

// The parser underneath reads nested containers by recursion and parses a
// shared binary object once per reference: files a user writes in his own
// home, nested deeply or sharing their children, must fail cleanly before it
// sees them, not exhaust the stack or the memory.
TEST(Plist, DeeplyNestedOrSelfMultiplyingListIsMalformedNotAStop) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The last case is only 565 bytes long, yet its 41 arrays with two references each give 2^40
  // paths to the innermost one. A limit on file size or on depth alone would not stop it.
  const Case cases[] = {
      {"XML arrays 500,000 deep", nestedXmlArrays(500'000)},
      {"binary arrays 100,000 deep", chainOfArrays(100'000, 1)},
      {"binary arrays sharing their child, 2^40 expanded", chainOfArrays(41, 2)},
  };
  for (const auto& c : cases) {
    auto parsed = parsePlist(c.bytes);
    ASSERT_FALSE(parsed.isOk()) << c.what;
    EXPECT_NE(parsed.status().context().find("malformed"), std::string::npos) << c.what;
    // The archive reader gets the same bytes, since it must refuse them too and not just
    // parsePlist.
    EXPECT_FALSE(KeyedArchive::unarchive(c.bytes).isOk()) << c.what;
  }
  // Shapes within the limits still read.
  auto nested = parsePlist(nestedXmlArrays(400));
  ASSERT_TRUE(nested.isOk()) << nested.status().context();
  auto chain = parsePlist(chainOfArrays(400, 1));
  ASSERT_TRUE(chain.isOk()) << chain.status().context();
  // Sharing itself is allowed: eight arrays with two references each expand to 255, and the top
  // one still reports its two members.
  auto shared = parsePlist(chainOfArrays(8, 2));
  ASSERT_TRUE(shared.isOk()) << shared.status().context();
  EXPECT_EQ(shared->size(), 2u);
}

TEST(Plist, FileWriteIsAtomicWithTheGivenMode) {
  test::TempRoot root;
  std::string path = root.at("var/lib/tarsel/port.plist");
  ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"port", 1}}), PlistFormat::Xml, 0644).isOk());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that stat also reports, leaving the permission bits to
  // compare.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto back = readPlistFile(path);
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back->integerFor("port"), 1);
  // A folder or a file that is not there must come back as a failed result.
  EXPECT_FALSE(writePlistFile(root.at("no/such/folder/x.plist"), Value(1)).isOk());
  EXPECT_FALSE(readPlistFile(root.at("missing.plist")).isOk());
}

}  // namespace
}  // namespace tarsel
