// The administrator console's document: users, item keys, repeated users and
// items, broken documents and documents that try to reach outside the text.
#include "daemon/remote/channels/AdminConsoleDataParseOperation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using remote::adminConsoleDataParseOperation;

// Builds the expected attributes of one item. The values are strings, as in the document, so
// value="2" is compared as "2" and not as a number.
Value attrs(std::initializer_list<std::pair<const char*, const char*>> list) {
  Value v = Value::makeDictionary();
  for (const auto& [k, val] : list) v.set(k, Value(std::string(val)));
  return v;
}

TEST(AdminConsoleDataParse, DocumentsAndTheirUsers) {
  struct Case {
    const char* name;
    const char* xml;
    // user -> item keys expected, in a flat "user:key" list
    std::vector<std::string> items;
    bool complete;
  };
  // An item's key is its element name, joined by "_" to bksetname when it has one, so two <email>
  // elements for different sets stay apart. The type must be exactly "bkpset" to be skipped;
  // "bkpset_mac" is kept. A user is kept once its end tag has been read, and `complete` also needs
  // the root to end: with </User> read but </Admin> absent, bob stays and `complete` is false.
  const Case cases[] = {
      {"one user, keyed items",
       R"(<Admin><User id="bob"><email bksetname="DefaultBackupSet" type="sch" value="a@b"/>)"
       R"(<email bksetname="LocalBackupSet" type="sch" value="c@d"/><chk_cdp type="set" value="1"/>)"
       R"(<lock value="101"/></User></Admin>)",
       {"bob:chk_cdp", "bob:email_DefaultBackupSet", "bob:email_LocalBackupSet", "bob:lock"},
       true},
      {"backup-set elements of type bkpset are skipped",
       R"(<Admin><User id="bob"><DefaultBackupSet type="bkpset"/><LocalBackupSet type="bkpset_mac" value="x"/>)"
       R"(<freq bksetname="LocalBackupSet" value="2"/><mailnoti bksetname="S" value="1"/>)"
       R"(<nxttrftime bksetname="S" value="9"/></User></Admin>)",
       {"bob:LocalBackupSet", "bob:freq_LocalBackupSet", "bob:mailnoti_S", "bob:nxttrftime_S"},
       true},
      {"elements outside a user are dropped",
       R"(<Admin><chk_cdp value="1"/><User id="bob"><chk_wake value="0"/></User><chk_update value="1"/></Admin>)",
       {"bob:chk_wake"},
       true},
      {"a document broken in its second user keeps the first",
       R"(<Admin><User id="bob"><chk_cdp type="set" value="1"/></User><User id="carol"><chk_wake type="set" v)",
       {"bob:chk_cdp"},
       false},
      {"a document whose last user ended but whose root did not keeps that user",
       R"(<Admin><User id="bob"><chk_cdp type="set" value="1"/></User>)",
       {"bob:chk_cdp"},
       false},
      {"a document broken inside its first user keeps nobody",
       R"(<Admin><User id="bob"><chk_cdp type="set" value="1"/><x></y></User></Admin>)",
       {},
       false},
      {"not a document", "no markup here", {}, false},
      {"empty", "", {}, false},
  };
  for (const Case& c : cases) {
    const adminConsoleDataParseOperation parser(c.xml);
    std::vector<std::string> got;
    for (const auto& [user, items] : parser.parsedDict().dictionary())
      for (const auto& [key, value] : items.dictionary()) got.push_back(user + ":" + key);
    // Both lists are sorted, so the order in which the parser holds users and items does not
    // matter.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.items;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(parser.complete(), c.complete) << c.name;
  }
}

TEST(AdminConsoleDataParse, TheLaterOfTwoUsersOrItemsOfOneKeyWins) {
  // The second <User id="bob"> replaces the first one whole instead of adding to it. Inside it the
  // second chk_cdp replaces the first, so the value goes from "1" to "0" to "2".
  const adminConsoleDataParseOperation parser(
      R"(<Admin><User id="bob"><chk_cdp type="set" value="1"/><chk_wake type="set" value="1"/></User>)"
      R"(<User id="bob"><chk_cdp type="set" value="0"/><chk_cdp type="set" value="2" lock="1"/></User></Admin>)");
  const Value& bob = *parser.parsedDict().get("bob");
  EXPECT_EQ(bob.size(), 1u) << bob.toJson();  // the first element's chk_wake is gone with it
  EXPECT_EQ(*bob.get("chk_cdp"), attrs({{"type", "set"}, {"value", "2"}, {"lock", "1"}}));
}

// The server's document nested a million levels deep inside a user reads like
// any other, whole or broken off, without running out of stack.
TEST(AdminConsoleDataParse, ADocumentNestedAMillionLevelsDeepIsReadWithoutRecursion) {
  // Deep enough that a parser, or a destructor, calling itself once for each level would be
  // expected to run out of stack.
  constexpr int kDepth = 1000000;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "<x>";
  for (int i = 0; i < kDepth; ++i) deep += "</x>";
  const adminConsoleDataParseOperation whole(R"(<Admin><User id="bob"><chk_cdp value="1"/>)" + deep +
                                             R"(<chk_wake value="0"/></User></Admin>)");
  EXPECT_TRUE(whole.complete());
  const Value* bob = whole.parsedDict().get("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(bob->contains("chk_cdp"));
  // This item follows the nested part, so finding it shows that the depth came back to the user's
  // own level after a million end tags.
  EXPECT_TRUE(bob->contains("chk_wake"));
  // The outermost <x> is a direct child of the user and so becomes an item like the others.
  EXPECT_TRUE(bob->contains("x"));

  // `deep` has 3,000,000 characters of start tags and 4,000,000 of end tags. Its first half,
  // 3,500,000 characters, therefore holds all the start tags and 125,000 end tags, and breaks off
  // with 875,000 levels still open. Bob's element ended before that and is kept; "c" never ended
  // and is dropped.
  const adminConsoleDataParseOperation broken(R"(<Admin><User id="bob"><chk_cdp value="1"/></User><User id="c">)" +
                                              deep.substr(0, deep.size() / 2));
  EXPECT_FALSE(broken.complete());
  EXPECT_NE(broken.parsedDict().get("bob"), nullptr);
  EXPECT_EQ(broken.parsedDict().get("c"), nullptr);
}

TEST(AdminConsoleDataParse, NoDocumentTypeOrEntityIsRead) {
  TempRoot root;
  const std::string secret = root.at("secret.txt");
  // The file really exists and can be read, so a parser that followed the external entity would
  // bring its text into the value.
  std::ofstream(secret) << "TOP-SECRET";
  // Declares one entity that points at the file and one whose text is in the document itself,
  // since a parser could refuse the first and still expand the second.
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE Admin [\n  <!ENTITY xxe SYSTEM \"file://" + secret +
                          "\">\n  <!ENTITY inner \"expanded\">\n]>\n"
                          "<Admin><User id=\"bob\"><chk_cdp type=\"set\" value=\"&xxe;&inner;&amp;&#65;\"/>"
                          "</User></Admin>";
  const adminConsoleDataParseOperation parser(xml);
  const Value* bob = parser.parsedDict().get("bob");
  // The document type is passed over, not treated as an error: the user after it is still read.
  ASSERT_NE(bob, nullptr);
  // "&amp;" and "&#65;" stand side by side and read as "&A". The checks search the value instead
  // of comparing all of it, so they leave open what the two declared entities turn into.
  const std::string value = bob->get("chk_cdp")->stringFor("value");
  EXPECT_EQ(value.find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(value.find("expanded"), std::string::npos);
  // The predefined entities and character references still read.
  EXPECT_NE(value.find("&A"), std::string::npos) << value;
}

}  // namespace
}  // namespace tarsel::test
