#include "foundation/engine/MVSYNCParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "foundation/engine/DedupSearchData.h"
#include "foundation/engine/DeleteHandlerData.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/FolderSizeData.h"
#include "foundation/engine/LinkFileTransferData.h"

namespace tarsel {
namespace {

// A record that keeps every key it is given, in order.
class AnyRecord : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override { pairs.emplace_back(key, value); }
  void ClearData() override { pairs.clear(); }
  std::vector<std::pair<std::string, std::string>> pairs;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(MVSYNCParser, RecordLinesGoodAndBad) {
  const std::string huge(1 << 20, 'x');
  struct Case {
    const char* what;
    std::string line;
    int result;
    Pairs pairs;
  } cases[] = {
      {"plain record", R"(<item fname="Users/a/b.txt" size="12" per="100"/>)", 0,
       {{"fname", "Users/a/b.txt"}, {"size", "12"}, {"per", "100"}}},
      {"blank inside a value", R"(<item fname="My Documents/a b.txt"/>)", 0, {{"fname", "My Documents/a b.txt"}}},
      {"entities and quotes", R"(<item fname="Tom &amp; Jerry&apos;s &quot;best&quot; &lt;1&gt;.txt"/>)", 0,
       {{"fname", "Tom & Jerry's \"best\" <1>.txt"}}},
      {"decimal and hexadecimal references", R"(<item a="&#65;" b="&#x41;" c="&#X4a;"/>)", 0,
       {{"a", "A"}, {"b", "A"}, {"c", "J"}}},
      {"reference beyond U+FFFF", R"(<item fname="&#128512;.jpg" g="&#x1F600;"/>)", 0,
       {{"fname", "\xF0\x9F\x98\x80.jpg"}, {"g", "\xF0\x9F\x98\x80"}}},
      {"non-BMP name written raw", "<item fname=\"\xF0\x9D\x84\x9E music.mp3\"/>", 0,
       {{"fname", "\xF0\x9D\x84\x9E music.mp3"}}},
      {"\"&#\" without \";\" stays as written", R"(<item a="&#65 &amp; &#x"/>)", 0, {{"a", "&#65 & &#x"}}},
      {"reference with letters stays", R"(<item a="&#6a5;"/>)", 0, {{"a", "&#6a5;"}}},
      {"reference to no character stays", R"(<item a="&#0;&#xD800;&#1114112;&#99999999999;"/>)", 0,
       {{"a", "&#0;&#xD800;&#1114112;&#99999999999;"}}},
      {"unknown named entity stays", R"(<item a="&nbsp;&amp"/>)", 0, {{"a", "&nbsp;&amp"}}},
      {"huge value", "<item fname=\"" + huge + "\" size=\"1\"/>", 0, {{"fname", huge}, {"size", "1"}}},
      {"time stamp in front", R"(12:00:01 <item fname="a" per="5"/>)", 0, {{"fname", "a"}, {"per", "5"}}},
      {"element closed by > keeps its last attribute", R"(<item fname="a" size="3">)", 0,
       {{"fname", "a"}, {"size", "3"}}},
      {"word without = is skipped", R"(<item fname="a" junk size="3"/>)", 0, {{"fname", "a"}, {"size", "3"}}},
      {"unbalanced quotes", R"(<item fname="abc size="12"/>)", -2, {}},
      {"quote never closed", R"(<item fname="abc/>)", -2, {}},
      {"value without quotes", R"(<item fname=abc size="1"/>)", -2, {}},
      {"element never closed (crash mid-line)", R"(<item fname="a" size="1" per="10)", -2, {}},
      {"closing quote but no >", R"(<item fname="a" size="1")", -2, {}},
      {"plain words", "kovra: connection reset by peer", -2, {}},
      {"one character", "<", -1, {}},
      {"empty", "", -1, {}},
  };
  for (const auto& c : cases) {
    AnyRecord r;
    r.pairs = {{"stale", "from the line before"}};
    EXPECT_EQ(MVSYNCParser::ParseLineStr(c.line, r, 0), c.result) << c.what;
    EXPECT_EQ(r.pairs, c.pairs) << c.what;
  }
}

// Names and values are scanned many bytes at a time: wherever a name, a
// quote or an "&" falls against those steps, and however short the rest of
// the line, the fields are the same.
TEST(MVSYNCParser, FieldsDoNotDependOnWhereTheyFallInTheLine) {
  for (int pad = 0; pad < 18; ++pad) {
    for (int length = 0; length < 36; ++length) {
      const std::string plain(static_cast<std::size_t>(length), 'v');
      // An "&" at every place in the value, the reference right before the quote.
      const std::string withRef = plain.substr(0, static_cast<std::size_t>(length) / 2) + "&amp;" +
                                  plain.substr(static_cast<std::size_t>(length) / 2);
      const std::string decoded = plain.substr(0, static_cast<std::size_t>(length) / 2) + "&" +
                                  plain.substr(static_cast<std::size_t>(length) / 2);
      const std::string key(static_cast<std::size_t>(length % 19) + 1, 'k');
      const std::string line = "<item" + std::string(static_cast<std::size_t>(pad) + 1, ' ') + key + "=\"" +
                               plain + "\" r=\"" + withRef + "\" end=\"" + plain + "&lt;\"/>";
      AnyRecord r;
      ASSERT_EQ(MVSYNCParser::ParseLineStr(line, r, 0), 0) << line;
      EXPECT_EQ(r.pairs, (Pairs{{key, plain}, {"r", decoded}, {"end", plain + "<"}})) << line;
      // The same line cut anywhere inside its last value is no record.
      const std::size_t cut = line.size() - 4 - static_cast<std::size_t>(pad % 3);
      EXPECT_EQ(MVSYNCParser::ParseLineStr(line.substr(0, cut), r, 0), -2) << line.substr(0, cut);
      EXPECT_TRUE(r.pairs.empty());
    }
  }
}

// A transfer record learns the order its keys come in; lines in another
// order, with unknown or repeated keys, still fill every field they name and
// only those.
TEST(MVSYNCParser, TransferRecordFieldsInAnyOrder) {
  const std::vector<std::string> lines = {
      R"(<item offset="1" size="2" tottrf_sz="3" tot_sz="4" cum_size="5" per="6" rate_trf="7" remain_time="8" )"
      R"(trf_type="FULL" fname="a/b" file_ver="9" mod_time="10" chk="c" complete_seekid="11" version="12" )"
      R"(checksum_changed="0" initial_checksum="i"/>)",
      R"(<item initial_checksum="I" checksum_changed="1" version="V" complete_seekid="S" chk="C" mod_time="M" )"
      R"(file_ver="F" fname="x/y" trf_type="SYNC" remain_time="R" rate_trf="T" per="P" cum_size="U" tot_sz="Z" )"
      R"(tottrf_sz="Y" size="X" offset="O"/>)",
      R"(<item fname="first" zz="1" size="10" fname="second" mpc="m" unknown="u" offset="o" size="20"/>)",
      R"(<item per="100"/>)",
  };
  for (int round = 0; round < 2; ++round) {
    FileTransferData r;
    for (const auto& line : lines) {
      AnyRecord all;
      ASSERT_EQ(MVSYNCParser::ParseLineStr(line, all, 0), 0);
      ASSERT_EQ(MVSYNCParser::ParseLineStr(line, r, 0), 0);
      // The last value of each key the record knows, and nothing else.
      std::map<std::string, std::string> expected;
      for (const auto& [k, v] : all.pairs) expected[k] = v;
      const std::pair<const char*, const RecordField*> fields[] = {
          {"offset", &r.offset}, {"size", &r.size}, {"tottrf_sz", &r.tottrf_sz}, {"tot_sz", &r.tot_sz},
          {"cum_size", &r.cum_size}, {"per", &r.per}, {"rate_trf", &r.rate_trf}, {"remain_time", &r.remain_time},
          {"trf_type", &r.trf_type}, {"fname", &r.fname}, {"file_ver", &r.file_ver}, {"mpc", &r.mpc},
          {"enc_name", &r.enc_name}, {"folder_id", &r.folder_id}, {"mod_time", &r.mod_time}, {"chk", &r.chk},
          {"checksum_changed", &r.checksum_changed}, {"initial_checksum", &r.initial_checksum},
          {"version", &r.version}, {"complete_seekid", &r.complete_seekid}};
      for (const auto& [key, field] : fields) {
        auto it = expected.find(key);
        EXPECT_EQ(field->isSet(), it != expected.end()) << key << " in " << line;
        if (it != expected.end()) {
          EXPECT_EQ(field->value(), it->second) << key << " in " << line;
        }
      }
    }
  }
}

// A key is first compared with the one the line before had at its place.
// Whatever the line before was, a line gives the same fields and result as
// on a thread that parsed nothing before it.
// Every field of a transfer record, in one text for comparison ("-" for absent).
std::string allFields(const FileTransferData& r) {
  std::string out;
  for (const RecordField* f : {&r.offset, &r.size, &r.tottrf_sz, &r.tot_sz, &r.cum_size, &r.per, &r.rate_trf,
                               &r.remain_time, &r.trf_type, &r.fname, &r.file_ver, &r.mpc, &r.enc_name, &r.folder_id,
                               &r.mod_time, &r.chk, &r.checksum_changed, &r.initial_checksum, &r.version,
                               &r.complete_seekid}) {
    out += f->isSet() ? "[" + std::string(f->view()) + "]" : "-";
  }
  return out;
}

TEST(MVSYNCParser, ALineParsesTheSameWhateverTheLineBeforeIt) {
  struct Case {
    const char* what;
    std::string before, line;
  } cases[] = {
      {"same keys", R"(<item size="1" fname="a"/>)", R"(<item size="22" fname="b &amp; c"/>)"},
      {"longer key starting with the last one", R"(<item size="1" fname="a"/>)", R"(<item sizes="2" fnamex="b"/>)"},
      {"shorter key", R"(<item sizes="1" fname="a"/>)", R"(<item size="2" fnam="b"/>)"},
      {"same key then a blank before =", R"(<item size="1"/>)", R"(<item size ="2" per="3"/>)"},
      {"keys in another order", R"(<item size="1" fname="a" per="5"/>)", R"(<item per="6" size="7" fname="x"/>)"},
      {"a bare word moves the places", R"(<item size="1" fname="a"/>)", R"(<item junk size="2" fname="b"/>)"},
      {"key holding a slash", R"(<item a/b="1" size="2"/>)", R"(<item a/b="3" size="4"/>)"},
      {"slash then close after the same key", R"(<item size="1" per="2"/>)", R"(<item size/>)"},
      {"cut right after the key", R"(<item size="1" fname="a"/>)", R"(<item size=)"},
      {"cut inside the key", R"(<item size="1" fname="a"/>)", R"(<item siz)"},
      {"quote right after the key", R"(<item size="1"/>)", R"(<item size"2"/>)"},
      {"value without quotes", R"(<item size="1"/>)", R"(<item size=2/>)"},
      {"more attributes than before", R"(<item a="1"/>)", R"(<item a="1" b="2" c="3"/>)"},
      {"a failed line before", R"(<item size="1" fname="abc)", R"(<item size="9" fname="z"/>)"},
      {"entity in the key's place", R"(<item size="1"/>)", R"(<item &amp;="2" size="3"/>)"},
      {"same keys, an entity and an empty value", R"(<item size="1" fname="a" per="5"/>)",
       R"(<item size="" fname="x &lt;1&gt; &#65;" per="100"/>)"},
      {"same keys, values across many bytes", R"(<item size="1" fname="a"/>)",
       "<item size=\"" + std::string(70, '7') + "\" fname=\"" + std::string(130, 'n') + "&amp;" +
           std::string(61, 'm') + "\"/>"},
      {"same keys, a quote never closed on a long line", R"(<item size="1" fname="a"/>)",
       "<item size=\"1\" fname=\"" + std::string(200, 'n') + "/>"},
      {"one attribute fewer", R"(<item size="1" fname="a" per="5"/>)", R"(<item size="2" fname="b"/>)"},
      {"a tab before a key", R"(<item size="1" fname="a"/>)", "<item size=\"2\"\tfname=\"b\"/>"},
      {"two blanks before a key", R"(<item size="1" fname="a"/>)", R"(<item size="2"  fname="b"/>)"},
      {"no blank between attributes", R"(<item size="1" fname="a"/>)", R"(<item size="2"fname="b"/>)"},
      {"single quotes", R"(<item size="1" fname="a"/>)", R"(<item size='2' fname="b's"/>)"},
      {"blanks before the end", R"(<item size="1" fname="a"/>)", "<item size=\"2\" fname=\"b\" \t />"},
      {"closed by > and text after it", R"(<item size="1" fname="a"/>)", R"(<item size="2" fname="b">tail="x")"},
      {"> inside a value", R"(<item size="1" fname="a"/>)", R"(<item size="2" fname="a>b/>c"/>)"},
      {"same keys, never closed", R"(<item size="1" fname="a"/>)", R"(<item size="2" fname="b")"},
      {"same keys, a / that does not close", R"(<item size="1" fname="a"/>)", R"(<item size="2" fname="b"/ >)"},
      {"another element, same keys", R"(<item size="1" fname="a"/>)", R"(<error size="2" fname="b"/>)"},
      {"a key that only starts like the last one", R"(<item size="1" fname="a"/>)", R"(<item size="2" fnam="b"/>)"},
      {"a key given twice", R"(<item size="1" size="2"/>)", R"(<item size="3" size="4"/>)"},
      {"a line after a bare word", R"(<item junk size="1" fname="a"/>)", R"(<item size="2" fname="b"/>)"},
      // Keys of the same length as the last line's at their place, one byte
      // apart: short, middling and long keys, the byte at their start, middle
      // and end, with many bytes after them on the line and with few.
      {"short key, last byte differs", R"(<item per="1" fname="aaaaaaaaaaaaaaaa"/>)",
       R"(<item pex="1" fname="aaaaaaaaaaaaaaaa"/>)"},
      {"short key, first byte differs", R"(<item per="1" fname="aaaaaaaaaaaaaaaa"/>)",
       R"(<item xer="1" fname="aaaaaaaaaaaaaaaa"/>)"},
      {"middling key, last byte differs", R"(<item tottrf_sz="1" fname="aaaaaaaaaaaaaaaa"/>)",
       R"(<item tottrf_sx="1" fname="aaaaaaaaaaaaaaaa"/>)"},
      {"middling key, second byte differs", R"(<item tottrf_sz="1" fname="aaaaaaaaaaaaaaaa"/>)",
       R"(<item txttrf_sz="1" fname="aaaaaaaaaaaaaaaa"/>)"},
      {"long key, last byte differs", R"(<item checksum_changed="0" fname="aaaaaaaaaaaaaaaa"/>)",
       R"(<item checksum_changex="0" fname="aaaaaaaaaaaaaaaa"/>)"},
      {"long key, middle byte differs", R"(<item checksum_changed="0" fname="aaaaaaaaaaaaaaaa"/>)",
       R"(<item checksum_xhanged="0" fname="aaaaaaaaaaaaaaaa"/>)"},
      {"long key, first byte differs", R"(<item checksum_changed="0" fname="aaaaaaaaaaaaaaaa"/>)",
       R"(<item xhecksum_changed="0" fname="aaaaaaaaaaaaaaaa"/>)"},
      {"very long key, one byte differs", R"(<item an_attribute_name_of_thirty_one="0" fname="aaaaaaaaaaaaaaaa"/>)",
       R"(<item an_attribute_name_of_thirty_onx="0" fname="aaaaaaaaaaaaaaaa"/>)"},
      {"short key near the end of the line", R"(<item size="1" per="2"/>)", R"(<item size="1" pex="2"/>)"},
      {"long key near the end of the line", R"(<item size="1" checksum_changed=""/>)",
       R"(<item size="1" checksum_changex=""/>)"},
  };
  auto parse = [](const std::string& line) {
    AnyRecord r;
    const int result = MVSYNCParser::ParseLineStr(line, r, 0);
    return std::make_pair(result, r.pairs);
  };
  for (const auto& c : cases) {
    std::pair<int, Pairs> fresh, after, sameRecord;
    std::thread([&] { fresh = parse(c.line); }).join();
    std::thread([&] {
      parse(c.before);
      parse(c.before);
      after = parse(c.line);
    }).join();
    EXPECT_EQ(after, fresh) << c.what;
    // One record for all three lines, as a parser keeps it.
    std::thread([&] {
      AnyRecord r;
      MVSYNCParser::ParseLineStr(c.before, r, 0);
      MVSYNCParser::ParseLineStr(c.before, r, 0);
      r.pairs = {{"stale", "from the line before"}};
      sameRecord.first = MVSYNCParser::ParseLineStr(c.line, r, 0);
      sameRecord.second = r.pairs;
    }).join();
    EXPECT_EQ(sameRecord, fresh) << c.what;
    // The line's fields as a transfer record takes them, too.
    FileTransferData warm, cold;
    std::thread([&] { MVSYNCParser::ParseLineStr(c.line, cold, 0); }).join();
    std::thread([&] {
      MVSYNCParser::ParseLineStr(c.before, warm, 0);
      MVSYNCParser::ParseLineStr(c.line, warm, 0);
    }).join();
    EXPECT_EQ(warm.size.optional(), cold.size.optional()) << c.what;
    EXPECT_EQ(warm.fname.optional(), cold.fname.optional()) << c.what;
    EXPECT_EQ(warm.per.optional(), cold.per.optional()) << c.what;
    // And as a transfer record that refers to its line.
    FileTransferData referring;
    referring.setRefersToLine(true);
    MVSYNCParser::ParseLineStr(c.before, referring, 0);
    MVSYNCParser::ParseLineStr(c.before, referring, 0);
    EXPECT_EQ(MVSYNCParser::ParseLineStr(c.line, referring, 0), fresh.first) << c.what;
    EXPECT_EQ(allFields(referring), allFields(cold)) << c.what;
  }
}

// A line read against the layout of the lines before it is marked sixty-four
// bytes at a time, its last bytes as the sixteen that end the line. Values
// that end at every place of those bytes, with and without a reference in
// them, read as a fresh record reads them, from a buffer that holds the line
// and nothing after it (so a read past the line is a fault the address
// checker reports).
TEST(MVSYNCParser, ValuesEndingAtEveryPlaceNearTheEndOfALineReadAsAFreshRecordReadsThem) {
  for (const bool refers : {false, true}) {
    FileTransferData warm;
    warm.setRefersToLine(refers);
    const std::string before = R"(<item size="1" fname="earlier" per="5"/>)";
    ASSERT_EQ(MVSYNCParser::ParseLineStr(before, warm, 0), 0);
    ASSERT_EQ(MVSYNCParser::ParseLineStr(before, warm, 0), 0);
    for (std::size_t n = 0; n <= 140; ++n) {
      std::string name(n, 'n');
      if (n % 3 == 0 && n >= 5) name.replace(n - 5, 5, "&amp;");
      for (const std::string& per : {std::string(), std::string("7"), std::string("&lt;9")}) {
        const std::string text = R"(<item size="12" fname=")" + name + R"(" per=")" + per + R"("/>)";
        const auto exact = std::make_unique<char[]>(text.size());
        std::memcpy(exact.get(), text.data(), text.size());
        const std::string_view line(exact.get(), text.size());
        FileTransferData cold;
        ASSERT_EQ(MVSYNCParser::ParseLineStr(line, cold, 0), 0) << n;
        ASSERT_EQ(MVSYNCParser::ParseLineStr(line, warm, 0), 0) << n;
        EXPECT_EQ(allFields(warm), allFields(cold)) << refers << " " << n << " " << per;
        EXPECT_EQ(warm.per.value(), per == "&lt;9" ? "<9" : per) << refers << " " << n;
        // The line cut before its end is no record, however it is read.
        const std::string_view cut = line.substr(0, line.size() - 4);
        EXPECT_EQ(MVSYNCParser::ParseLineStr(cut, warm, 0), MVSYNCParser::kNotARecord) << n;
        ASSERT_EQ(MVSYNCParser::ParseLineStr(line, warm, 0), 0) << n;
      }
    }
  }
}

// A record keeps what it learnt of the last line's attributes and their
// fields: a copy of the record has fields of its own, and a record that stops
// referring to its lines copies its values again.
TEST(MVSYNCParser, WhatARecordLearntOfItsLinesStaysWithIt) {
  const std::string first = R"(<item size="1" fname="first"/>)";
  FileTransferData original;
  original.setRefersToLine(true);
  ASSERT_EQ(MVSYNCParser::ParseLineStr(first, original, 0), 0);
  ASSERT_EQ(MVSYNCParser::ParseLineStr(first, original, 0), 0);
  FileTransferData copy = original;
  ASSERT_EQ(MVSYNCParser::ParseLineStr(R"(<item size="2" fname="second"/>)", copy, 0), 0);
  EXPECT_EQ(copy.fname.view(), "second");
  EXPECT_EQ(copy.size.view(), "2");
  EXPECT_EQ(original.fname.view(), "first");
  EXPECT_EQ(original.size.view(), "1");
  FileTransferData assigned;
  assigned = original;
  ASSERT_EQ(MVSYNCParser::ParseLineStr(R"(<item size="3" fname="third"/>)", assigned, 0), 0);
  EXPECT_EQ(assigned.fname.view(), "third");
  EXPECT_EQ(original.fname.view(), "first");

  original.setRefersToLine(false);
  std::string line = R"(<item size="4" fname="fourth"/>)";
  ASSERT_EQ(MVSYNCParser::ParseLineStr(line, original, 0), 0);
  line.assign(line.size(), '#');
  EXPECT_EQ(original.fname.view(), "fourth");
  EXPECT_EQ(original.size.view(), "4");
}

TEST(MVSYNCParser, FlatLines) {
  struct Case {
    const char* what;
    std::string line;
    int type;
    int result;
    Pairs pairs;
  } cases[] = {
      {"transfer line, ten columns", "[0][1024][2048][4096][1024][100][1.0 MB/s][00:00:01][FULL][Users/a/b.txt]", 0, 0,
       {{"offset", "0"},
        {"size", "1024"},
        {"tottrf_sz", "2048"},
        {"tot_sz", "4096"},
        {"cum_size", "1024"},
        {"per", "100"},
        {"rate_trf", "1.0 MB/s"},
        {"remain_time", "00:00:01"},
        {"trf_type", "FULL"},
        {"fname", "Users/a/b.txt"}}},
      {"transfer line without cum_size", "[0][1024][2048][4096][100][1.0 MB/s][00:00:01][FULL][a.txt]", 0, 0,
       {{"offset", "0"},
        {"size", "1024"},
        {"tottrf_sz", "2048"},
        {"tot_sz", "4096"},
        {"cum_size", "              0"},
        {"per", "100"},
        {"rate_trf", "1.0 MB/s"},
        {"remain_time", "00:00:01"},
        {"trf_type", "FULL"},
        {"fname", "a.txt"}}},
      {"name holding ]", "[1700000000][12][3][0][Docs/[draft] v2].txt]", 1, 0,
       {{"mod_time", "1700000000"},
        {"size", "12"},
        {"file_ver", "3"},
        {"in_trash", "0"},
        {"fname", "Docs/[draft] v2].txt"}}},
      {"leading blanks inside brackets stay", "[  55][ 7]", 5, 0, {{"quota_used", "  55"}, {"files_count", " 7"}}},
      {"missing final ]", "[123][45", 6, 0, {{"folder_size", "123"}, {"files_count", "45"}}},
      {"missing ] between columns", "[123[45]", 6, -1, {}},
      {"too few columns", "[D][a.txt]", 1, -1, {}},
      {"type without a column list", "[1][2]", 42, -1, {}},
  };
  for (const auto& c : cases) {
    AnyRecord r;
    EXPECT_EQ(MVSYNCParser::ParseLineStr(c.line, r, c.type), c.result) << c.what;
    EXPECT_EQ(r.pairs, c.pairs) << c.what;
  }
}

TEST(MVSYNCParser, ColumnListsByType) {
  ASSERT_NE(MVSYNCParser::HeadderForType(MVSYNCParser::sSearchOld), nullptr);
  EXPECT_EQ(*MVSYNCParser::HeadderForType(MVSYNCParser::sSearchOld),
            (std::vector<std::string>{"perm", "size", "mod_time", "fname"}));
  EXPECT_EQ(*MVSYNCParser::HeadderForType(7), *MVSYNCParser::HeadderForType(0));
  EXPECT_EQ(MVSYNCParser::HeadderForType(9), nullptr);
  EXPECT_EQ(MVSYNCParser::HeadderForType(-1), nullptr);
}

TEST(MVSYNCParser, TransferRecordTakesItsFieldsAndIgnoresOthers) {
  FileTransferData r;
  const std::string line =
      R"(<item offset="2048" size="2048" tottrf_sz="4096" per="100" trf_type="FULL" fname="Users/a/x.doc" )"
      R"(file_ver="2" chk="0cc175b9c0f1b6a831c399e269772661" complete_seekid="77" status="SUCCESS" unknown="1"/>)";
  ASSERT_EQ(MVSYNCParser::ParseLineStr(line, r, 0), 0);
  EXPECT_EQ(r.fname, "Users/a/x.doc");
  EXPECT_EQ(r.offset, "2048");
  EXPECT_EQ(r.chk, "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(r.complete_seekid, "77");
  EXPECT_FALSE(r.rate_trf.isSet());
  // The same record object serves the next line: nothing stays from this one.
  ASSERT_EQ(MVSYNCParser::ParseLineStr(R"(<item fname="next" per="5"/>)", r, 0), 0);
  EXPECT_EQ(r.fname, "next");
  EXPECT_FALSE(r.chk.isSet());
  EXPECT_FALSE(r.offset.isSet());
}

TEST(MVSYNCParser, LinkRecordFillsItsOwnAndTheTransferFields) {
  LinkFileTransferData r;
  ASSERT_EQ(MVSYNCParser::ParseLineStr(
                R"(<item fname="a/b.txt" status="FILE IN SYNC" fileSize="10" checksum="abc" fullPathSeekID="9" per="100"/>)",
                r, 0),
            0);
  EXPECT_EQ(r.status, "FILE IN SYNC");
  EXPECT_EQ(r.fileSize, "10");
  EXPECT_EQ(r.fullPathSeekID, "9");
  EXPECT_EQ(r.fname, "a/b.txt");
  EXPECT_EQ(r.per, "100");
  r.ClearData();
  EXPECT_FALSE(r.status.isSet());
  EXPECT_FALSE(r.fname.isSet());
}


TEST(MVSYNCParser, ARecordThatRefersToItsLineReadsAsOneThatCopies) {
  struct Case {
    const char* what;
    std::string line;
    int type;
  } cases[] = {
      {"plain values", R"(<item offset="1" size="2" per="100" trf_type="FULL" fname="Users/a b.txt"/>)", 0},
      {"decoded values beside plain ones", R"(<item fname="a &amp; b" chk="x" mpc="&lt;m&gt;" size="3"/>)", 0},
      {"a key given twice, decoded then plain", R"(<item fname="&amp;1" fname="2"/>)", 0},
      {"a key given twice, plain then decoded", R"(<item fname="1" fname="&amp;2"/>)", 0},
      {"unknown keys between", R"(<item zz="9" size="5" status="SUCCESS" fname="f"/>)", 0},
      {"flat line", "[0][1024][2048][4096][1024][100][1.0 MB/s][00:00:01][FULL][Users/[x]/b.txt]", 0},
      {"flat line without cum_size", "[0][1024][2048][4096][100][1.0 MB/s][00:00:01][FULL][a.txt]", 0},
      {"malformed element", R"(<item fname="a" size="1)", 0},
  };
  for (const auto& c : cases) {
    FileTransferData copying, referring;
    referring.setRefersToLine(true);
    // Both records warmed by another line first, as a parser's record is.
    const std::string before = R"(<item fname="earlier &amp; longer name" size="77" chk="old"/>)";
    MVSYNCParser::ParseLineStr(before, copying, c.type);
    MVSYNCParser::ParseLineStr(before, referring, c.type);
    std::string line = c.line;
    const int a = MVSYNCParser::ParseLineStr(line, copying, c.type);
    const int b = MVSYNCParser::ParseLineStr(line, referring, c.type);
    EXPECT_EQ(a, b) << c.what;
    EXPECT_EQ(allFields(referring), allFields(copying)) << c.what;
    // value() makes the field's own copy: it stays when the line is gone.
    const std::string name = referring.fname.value();
    const std::optional<std::string> copied = referring.fname.optional();
    line.assign(line.size(), '#');
    EXPECT_EQ(referring.fname.value(), name) << c.what;
    EXPECT_EQ(referring.fname.optional(), copied) << c.what;
  }
  // A kind of record with keys of its own still gets them when it refers.
  LinkFileTransferData link;
  link.setRefersToLine(true);
  ASSERT_EQ(MVSYNCParser::ParseLineStr(R"(<item fname="a/b" status="FILE IN SYNC" fileSize="10" per="100"/>)", link, 0),
            0);
  EXPECT_EQ(link.status, "FILE IN SYNC");
  EXPECT_EQ(link.fileSize, "10");
  EXPECT_EQ(link.fname, "a/b");
  EXPECT_EQ(link.per, "100");
}

// Clearing a field writes only its flag: whatever text it held before
// (referred, copied, written in place, or copied by value() from a referred
// one) must read as absent from every reader, and a field set again must
// read its new text, never the one it kept from before.
TEST(RecordField, AClearedFieldReadsAbsentHoweverItWasSet) {
  const std::string line = "referred text";
  struct Case {
    const char* what;
    void (*set)(RecordField&, const std::string&);
  } cases[] = {
      {"referred", [](RecordField& f, const std::string& l) { f.refer(l); }},
      {"copied", [](RecordField& f, const std::string& l) { f.assign(l); }},
      {"written in place", [](RecordField& f, const std::string& l) { f.ownText() = l; }},
      {"referred, then copied by value()",
       [](RecordField& f, const std::string& l) {
         f.refer(l);
         (void)f.value();
       }},
  };
  for (const auto& c : cases) {
    RecordField f;
    c.set(f, line);
    ASSERT_EQ(f, line) << c.what;
    f.clear();
    EXPECT_FALSE(f.isSet()) << c.what;
    EXPECT_FALSE(static_cast<bool>(f)) << c.what;
    EXPECT_EQ(f.view(), "") << c.what;
    EXPECT_EQ(f.value(), "") << c.what;
    EXPECT_EQ(f.optional(), std::nullopt) << c.what;
    EXPECT_EQ(f.valueOr("fallback"), "fallback") << c.what;
    EXPECT_FALSE(f == "") << c.what;
    EXPECT_FALSE(f == line) << c.what;
    // Set again each way after the clear: the new text, not the kept one.
    const std::string other = "other";
    f.refer(other);
    EXPECT_EQ(f.view(), "other") << c.what;
    EXPECT_EQ(f.value(), "other") << c.what;
    f.clear();
    f.assign("copy");
    EXPECT_EQ(f.view(), "copy") << c.what;
    f.clear();
    f.ownText() = "own";
    EXPECT_EQ(f.value(), "own") << c.what;
    f.clear();
    f.refer("");
    EXPECT_TRUE(f.isSet()) << c.what;
    EXPECT_EQ(f.optional(), std::string()) << c.what;
  }
}

// A record refilled line after line: a field the new line does not give
// reads absent, whatever the line before gave it.
TEST(MVSYNCParser, AFieldTheNextLineLacksReadsAbsent) {
  for (const bool refers : {false, true}) {
    FileTransferData r;
    r.setRefersToLine(refers);
    const std::string full =
        R"(<item offset="1" size="2" per="100" trf_type="FULL" fname="a &amp; b" chk="c1" file_ver="3"/>)";
    const std::string bare = R"(<item size="5" fname="b"/>)";
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(MVSYNCParser::ParseLineStr(full, r, 0), 0);
      EXPECT_EQ(r.fname, "a & b");
      EXPECT_EQ(r.chk, "c1");
      ASSERT_EQ(MVSYNCParser::ParseLineStr(bare, r, 0), 0);
      for (const RecordField* f : {&r.offset, &r.per, &r.trf_type, &r.chk, &r.file_ver}) {
        EXPECT_FALSE(f->isSet()) << refers << " " << round;
        EXPECT_EQ(f->value(), "") << refers << " " << round;
      }
      EXPECT_EQ(r.size, "5");
      EXPECT_EQ(r.fname, "b");
    }
  }
}

TEST(MVSYNCParser, FixedKeyRecordsTakeOnlyTheirKeys) {
  DeleteHandlerData d;
  ASSERT_EQ(MVSYNCParser::ParseLineStr(R"(<item op="deleted" fname="/a" tot_items_deleted="3" size="9"/>)", d, 0), 0);
  EXPECT_EQ(d.operationStatus, "deleted");
  EXPECT_EQ(d.fileName, "/a");
  EXPECT_EQ(d.totalItemsDeleted, "3");
  FolderSizeData f;
  ASSERT_EQ(MVSYNCParser::ParseLineStr("[4096][17]", f, MVSYNCParser::sFolderSizeInfo), 0);
  EXPECT_EQ(f.folderSize, "4096");
  EXPECT_EQ(f.totalFilesCount, "17");
  DedupSearchData s;
  ASSERT_EQ(MVSYNCParser::ParseLineStr(R"(<item fname="/x" repo_number="2" ref_id="r1"/>)", s, 0), 0);
  EXPECT_EQ(s.repo_number, "2");
  EXPECT_NE(s.description().find("fname : /x"), std::string::npos);
}

TEST(MVSYNCParser, EntityDecodingStandsAlone) {
  EXPECT_EQ(stringByDecodingXMLEntities("a &amp;amp; b"), "a &amp; b");
  EXPECT_EQ(stringByDecodingXMLEntities("&#x10FFFF;"), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(stringByDecodingXMLEntities("no references"), "no references");
  EXPECT_EQ(stringByDecodingXMLEntities("&"), "&");
  EXPECT_EQ(stringByDecodingXMLEntities("&#"), "&#");
}

TEST(MVSYNCParser, EntityEncodingIsUndoneByTheDecoding) {
  EXPECT_EQ(stringByEncodingXMLEntities("a\"<b>&'.txt"), "a&quot;&lt;b&gt;&amp;&apos;.txt");
  EXPECT_EQ(stringByEncodingXMLEntities("line\r\nbreak"), "line&#13;&#10;break");
  const std::string awkward = "it's \"x\" <&> \t\x01 caf\xC3\xA9";
  EXPECT_EQ(stringByDecodingXMLEntities(stringByEncodingXMLEntities(awkward)), awkward);
}

// "&#0;" is no character an XML reader accepts (nor one our decoder gives
// back): a NUL in a name became a reply that the web console could not read.
TEST(MVSYNCParser, NulIsEncodedAsTheReplacementCharacterNotAnInvalidReference) {
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(stringByEncodingXMLEntities(withNul), "a&#xFFFD;b");
  EXPECT_EQ(stringByDecodingXMLEntities(stringByEncodingXMLEntities(withNul)), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace tarsel
