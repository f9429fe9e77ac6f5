// The feed parser: which results each document delivers, in which order.
#include "monitor/core/link/MervoEventsXMLParser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tarsel::monitor {
namespace {

// Feeds XML strings to the parser and compares the delegate calls it makes, in order, with
// expected ones. This recorder flattens each call to a prefixed string, so one vector comparison
// checks kind, content and order together. Both error strings are dropped, so the tests fix that a
// document fails, not the wording. Calls arrive before parseXMLFile returns, which is why the
// results are read right after it.
struct Recorder : MervoEventsXMLParserDelegate {
  std::vector<std::string> calls;  // "data:<json>" / "list:<json>" / "error"
  void parsedData(const Value& v) override { calls.push_back("data:" + v.toJson()); }
  void parsedListingOutput(const Value& v) override { calls.push_back("list:" + v.toJson()); }
  void parseError(const std::string&, const std::string&) override { calls.push_back("error"); }
};

TEST(MervoEventsXMLParserTest, DocumentsDeliverTheirResultsInOrder) {
  struct Case {
    const char* name;
    const char* document;
    std::vector<std::string> calls;
  };
  // A tree root gives its own attributes as data before its children as a list, while a
  // notification root gives only a list. Text becomes an entry keyed by the element started last,
  // even a closed one: in `<a>1</a>x` the x is filed under a, as a second entry.
  const Case cases[] = {
      {"tree with two items", R"(<tree v="1"><item a="x"/><item a="y"/></tree>)",
       {R"(data:{"v":"1"})", R"(list:[{"a":"x"},{"a":"y"}])"}},
      {"notification of message1 entries", R"(<notification><message1 id="7"/></notification>)",
       {R"(list:[{"id":"7"}])"}},
      {"text under its element; indentation with a line feed dropped",
       "<notification>\n  <TITLE>Hi</TITLE>\n  <desc>More &amp; more</desc>\n</notification>",
       {R"(list:[{"TITLE":"Hi"},{"desc":"More & more"}])"}},
      {"text after a closing tag goes to the last started element", "<notification><a>1</a>x</notification>",
       {R"(list:[{"a":"1"},{"a":"x"}])"}},
      {"CDATA is text", "<notification><desc><![CDATA[<b>bold</b>]]></desc></notification>",
       {R"(list:[{"desc":"<b>bold</b>"}])"}},
      {"an empty root", "<root/>", {"data:{}"}},
      {"accountconfigure", R"(<accountconfigure k="v"/>)", {R"(data:{"k":"v"})"}},
      {"not XML", "SUCCESS", {"error"}},
      {"cut off", "<notification><TITLE>Hi</TITLE>", {"error"}},
      {"empty", "", {"error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parser for each case, because a parser carries its list entries over into the next
    // document.
    Recorder r;
    MervoEventsXMLParser parser;
    parser.setDelegate(&r);
    parser.parseXMLFile(c.document);
    EXPECT_EQ(r.calls, c.calls);
  }
}

// A DTD is never read: an entity it declares stays unknown and the document
// fails instead of expanding (no entity expansion, no external files).
TEST(MervoEventsXMLParserTest, DocumentTypeDeclarationsAreNotExpanded) {
  const std::string doc =
      "<?xml version=\"1.0\"?><!DOCTYPE n [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<notification><desc>&x;</desc></notification>";
  Recorder r;
  MervoEventsXMLParser parser;
  parser.setDelegate(&r);
  parser.parseXMLFile(doc);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0], R"(list:[{"desc":"&x;"}])");
}

TEST(MervoEventsXMLParserTest, TheListIsNotEmptiedBetweenDocuments) {
  Recorder r;
  MervoEventsXMLParser parser;
  parser.setDelegate(&r);
  parser.parseXMLFile("<notification><a>1</a></notification>");
  parser.parseXMLFile("<notification><b>2</b></notification>");
  // Stops the test here if a call is missing, since the next line indexes the second one.
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[1], R"(list:[{"a":"1"},{"b":"2"}])");
}

// The root counts as the first level, so depth 3 gives the root and two a elements around `inner`;
// an element passed as `inner` sits one level deeper still.
std::string nested(int depth, const std::string& inner) {
  std::string doc = "<notification>";
  for (int i = 1; i < depth; ++i) doc += "<a>";
  doc += inner;
  for (int i = 1; i < depth; ++i) doc += "</a>";
  return doc + "</notification>";
}

// A reply nested hundreds of thousands deep once ended the monitor: the walk
// recursed once per level on the feed thread. It is refused now, on a thread
// like the feed's, without delivering anything.
TEST(MervoEventsXMLParserTest, DeeplyNestedReplyFailsCleanlyInsteadOfCrashing) {
  Recorder r;
  std::thread feed([&r] {
    MervoEventsXMLParser parser;
    parser.setDelegate(&r);
    parser.parseXMLFile(nested(500000, "x"));
  });
  // The join keeps `r` alive for the thread's reference and makes its writes visible to the check
  // below.
  feed.join();
  EXPECT_EQ(r.calls, std::vector<std::string>{"error"});
}

TEST(MervoEventsXMLParserTest, NestingUpToTheBoundIsRead) {
  Recorder r;
  MervoEventsXMLParser parser;
  parser.setDelegate(&r);
  // The item itself is the last level: kMaxDepth - 1 wrappers plus the item make exactly
  // kMaxDepth. The bare a elements add no entries to the list.
  parser.parseXMLFile(nested(MervoEventsXMLParser::kMaxDepth - 1, "<item k=\"v\"/>"));
  EXPECT_EQ(r.calls, std::vector<std::string>{R"(list:[{"k":"v"}])"});
  r.calls.clear();
  parser.parseXMLFile(nested(MervoEventsXMLParser::kMaxDepth + 1, "x"));
  EXPECT_EQ(r.calls, std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace tarsel::monitor
