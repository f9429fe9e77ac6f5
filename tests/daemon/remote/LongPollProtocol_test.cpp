/*
 * Checks the long-poll wire format with no server involved. Requests go through buildLongPollCall,
 * which takes a form and a map of values and gives a verb and a body, or a status that says why
 * not. Replies go through readLongPollReply, which turns the JSON text into a kind, a sequence and
 * decoded content, and answers unusable input with Kind::None or empty content. The server time
 * token and the channel name, which go into those requests, have tests of their own. Most tests
 * are tables of cases, so a new rule usually means a new row.
 */
#include "daemon/remote/long_poll/LongPollProtocol.h"

#include <gtest/gtest.h>

#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {
namespace {

// One map serves all the forms; a form takes the values it names and ignores the rest, so Clear
// uses just cname and st. The reserved characters in cname, nname, lbs and as make escaping
// visible. Fields such as seq, ver, type and ct are not in the map: the builder supplies them.
const LongPollValues kValues = {
    {"cname", "alice mac&1"}, {"st", "7715688300000000"}, {"content", "QUJD+/="}, {"aname", "alice"},
    {"pname", "alice"},       {"mid", "M1"},               {"hname", "host"},    {"nname", "x&st=1"},
    {"did", "D1"},            {"dtime", "2026-12-15"},     {"bid", "B1"},        {"stage", "2"},
    {"browsers", "n=1"},      {"at", "1700000000_2"},     {"lbs", "17_0&x"},    {"as", "PGl0ZW0+"},
    {"la", "1700000000"},
};

// Bodies are compared as whole strings, so order counts. StoredDocument and AdminDocument carry
// the same fields and differ only in whether ps=1 stands before or after st.
TEST(LongPollProtocol, EveryFormHasItsVerbAndFieldOrder) {
  struct Case {
    LongPollForm form;
    const char* verb;
    const char* body;
  };
  // Escaping depends on the field: the "+" in content goes out unchanged, while the "+" in as
  // becomes %2B. The browsers value "n=1" is inserted as a field of its own, not as the value of a
  // field called browsers.
  const Case cases[] = {
      {LongPollForm::Subscribe, "sub", "?cname=alice%20mac%261&seq=1&st=7715688300000000"},
      {LongPollForm::SubscribeRequests, "sub", "?cname=alice%20mac%261&seq=1&cl=1&st=7715688300000000"},
      {LongPollForm::StoredDocument, "sub", "?cname=alice%20mac%261&seq=1&ps=1&st=7715688300000000"},
      {LongPollForm::AdminDocument, "sub", "?cname=alice%20mac%261&seq=1&st=7715688300000000&ps=1"},
      {LongPollForm::AdoptedDocument, "sub", "?cname=alice%20mac%261&ps=1&st=7715688300000000"},
      {LongPollForm::BrowserList, "sub", "?cname=alice%20mac%261&n=1&st=7715688300000000"},
      {LongPollForm::Push, "push", "?cname=alice%20mac%261&content=QUJD+/=&st=7715688300000000"},
      {LongPollForm::PushStored, "push", "?cname=alice%20mac%261&content=QUJD+/=&ps=1&st=7715688300000000"},
      {LongPollForm::PushStatus, "push", "?cname=alice%20mac%261&content=QUJD+/=&st=7715688300000000&ps=1"},
      {LongPollForm::Register, "cdpush",
       "?cname=alice%20mac%261&aname=alice&pname=alice&mid=M1&ver=vexlo004&hname=host&nname=x%26st%3D1"
       "&type=mac&st=7715688300000000&ct=0"},
      {LongPollForm::AdminRegister, "cdpush",
       "?cname=alice%20mac%261&aname=alice&pname=alice&hname=host&nname=x%26st%3D1&mid=M1&at=1700000000_2"
       "&lbs=17_0%26x&st=7715688300000000&type=mac&as=PGl0ZW0%2B&ver=vexlo004&ct=0"},
      {LongPollForm::AdminActivity, "cdpush",
       "?cname=alice%20mac%261&aname=alice&pname=alice&hname=host&nname=x%26st%3D1&mid=M1&at=1700000000_2"
       "&lbs=17_0%26x&st=7715688300000000&type=mac&as=PGl0ZW0%2B&la=1700000000&ver=vexlo004&ct=0"},
      {LongPollForm::DeviceInfo, "cbpush",
       "?cname=alice%20mac%261&did=D1&pname=alice&mid=M1&dtime=2026-12-15&seq=1&ps=1&st=7715688300000000"},
      {LongPollForm::DeviceRemove, "cbpush",
       "?cname=alice%20mac%261&did=D1&pname=alice&mid=M1&seq=1&ps=1&st=7715688300000000&rm=1"},
      {LongPollForm::BrowserRemove, "cbpush",
       "?cname=alice%20mac%261&bid=B1&pname=alice&stage=2&seq=1&ps=1&st=7715688300000000&rm=1"},
      {LongPollForm::Clear, "clear", "?cname=alice%20mac%261&seq=1&st=7715688300000000"},
      {LongPollForm::WebConsoleReply, "websock", "?cname=alice%20mac%261&content=QUJD+/=&st=7715688300000000"},
  };
  for (const Case& c : cases) {
    auto call = buildLongPollCall(c.form, kValues);
    // The assertion must come before the verb and body are read, as a refused call has neither. It
    // ends the test at the first refused form, and the expected body in the message tells which
    // one that was.
    ASSERT_TRUE(call) << c.body << ": " << call.status().context();
    EXPECT_EQ(call->verb, c.verb) << c.body;
    EXPECT_EQ(call->body, c.body);
  }
}

// A refused form yields no body at all, so a request with a field left out can never be sent by
// mistake.
TEST(LongPollProtocol, RefusesMissingValuesAndContentThatIsNotEncoded) {
  struct Case {
    LongPollForm form;
    LongPollValues values;
    const char* why;
  };
  // In the third row, "x&rm=1" pasted as it is would give the push an extra rm field. In the last
  // row, "novalue" has no "=", unlike the "n=1" that the same form accepts above.
  const Case cases[] = {
      {LongPollForm::Subscribe, {{"cname", "a"}}, "without \"st\""},
      {LongPollForm::Push, {{"cname", "a"}, {"st", "1"}}, "without \"content\""},
      // Raw text in the content could add a field: only the encoded form goes.
      {LongPollForm::Push, {{"cname", "a"}, {"st", "1"}, {"content", "x&rm=1"}}, "request-value encoding"},
      {LongPollForm::BrowserList, {{"cname", "a"}, {"st", "1"}, {"browsers", "novalue"}}, "browser-list"},
  };
  for (const Case& c : cases) {
    auto call = buildLongPollCall(c.form, c.values);
    ASSERT_FALSE(call) << c.why;
    // The expected text is searched for inside the status context, so rewording those messages in
    // the builder means changing this table as well.
    EXPECT_NE(call.status().context().find(c.why), std::string::npos) << call.status().context();
  }
}

// The rows show 870a8a4e read like "type", 7a36226d like "seq" and 730c560e like "content". Type
// codes and sequences may arrive as numbers or as text: 7 and "12" both work, and so do 4008 and
// "4001".
TEST(LongPollProtocol, ReplyRulesReadAliasesKindSequenceAndContent) {
  // The replies carry this encoded form, and the expected content is the plain item again, so each
  // row that uses it also covers the decoding.
  const std::string abc = urlEncode::encodePerRequirement("<item cmd=\"ok\"/>");
  using Kind = LongPollReply::Kind;
  struct Case {
    std::string body;
    Kind kind;
    std::int64_t sequence;
    std::string content;
  };
  // An absent sequence reads as 0 and absent content as empty text; neither changes the kind, so a
  // bare "data" reply is still Data.
  const Case cases[] = {
      {R"({"870a8a4e":"35fabc48","7a36226d":7,"730c560e":")" + abc + "\"}", Kind::Data, 7, "<item cmd=\"ok\"/>"},
      {R"({"type":"data","seq":"12","content":")" + abc + "\"}", Kind::Data, 12, "<item cmd=\"ok\"/>"},
      {R"({"870a8a4e":"data"})", Kind::Data, 0, ""},
      // The alias sequence 0 gives way to "seq".
      {R"({"870a8a4e":"35fabc48","7a36226d":0,"seq":5})", Kind::Data, 5, ""},
      // The alias content wins over the plain one.
      {R"({"type":"data","730c560e":")" + abc + R"(","content":"other"})", Kind::Data, 0, "<item cmd=\"ok\"/>"},
      {R"({"870a8a4e":"cff2ca4a"})", Kind::Ack, 0, ""},
      {R"({"870a8a4e":4008})", Kind::Ack, 0, ""},
      {R"({"type":"ok"})", Kind::Ack, 0, ""},
      {R"({"type":"noop"})", Kind::Ack, 0, ""},
      {R"({"870a8a4e":"14bc1004","730c560e":")" + abc + "\"}", Kind::File, 0, "<item cmd=\"ok\"/>"},
      {R"({"type":"file","content":")" + abc + "\"}", Kind::File, 0, "<item cmd=\"ok\"/>"},
      {R"({"870a8a4e":"4001"})", Kind::AuthFailed, 0, ""},
      {R"({"type":"user authentication failed"})", Kind::AuthFailed, 0, ""},
      {R"({"type":"something"})", Kind::Other, 0, ""},
      // A non-empty array is read as its first element.
      {R"([{"type":"file","content":")" + abc + R"("},{"type":"data"}])", Kind::File, 0, "<item cmd=\"ok\"/>"},
      // No reply: an empty array, a string, a number, no body, not JSON, an array of texts.
      {"[]", Kind::None, 0, ""},
      {R"("data")", Kind::None, 0, ""},
      {"42", Kind::None, 0, ""},
      {"", Kind::None, 0, ""},
      {"{\"type\":", Kind::None, 0, ""},
      {R"(["data"])", Kind::None, 0, ""},
      // Content that the encoding cannot have made decodes to nothing.
      {R"({"type":"data","content":"not encoded!"})", Kind::Data, 0, ""},
  };
  // All three members are compared for every row, so a reply of Kind::None must also have sequence
  // 0 and no content left over from partial reading.
  for (const Case& c : cases) {
    const LongPollReply r = readLongPollReply(c.body);
    EXPECT_EQ(r.kind, c.kind) << c.body;
    EXPECT_EQ(r.sequence, c.sequence) << c.body;
    EXPECT_EQ(r.content, c.content) << c.body;
  }
}

TEST(LongPollProtocol, DeeplyNestedReplyIsNoReply) {
  // A parser that recursed once for each bracket without a limit could run out of stack here and
  // take the whole process down, so the depth has to be bounded.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += '[';
  EXPECT_EQ(readLongPollReply(deep).kind, LongPollReply::Kind::None);
  // The object and its 100 arrays make 101 levels, which must still be accepted. The unknown key
  // "x" is passed over and the type is read as usual.
  std::string justInside = "{\"type\":\"data\",\"x\":";
  for (int i = 0; i < 100; ++i) justInside += '[';
  for (int i = 0; i < 100; ++i) justInside += ']';
  justInside += '}';
  EXPECT_EQ(readLongPollReply(justInside).kind, LongPollReply::Kind::Data);
}

// A token counts only as a non-empty JSON string made of digits. The same digits as a JSON number
// are refused, and so are a sign, a space, a letter, or a token that is not inside an object.
TEST(LongPollProtocol, OnlyADigitTokenIsServerTime) {
  struct Case {
    const char* json;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"token":"7715688300000000"})", "7715688300000000"},
      {R"({"token":""})", std::nullopt},
      {R"({"token":"77156883abc"})", std::nullopt},
      {R"({"token":"7715 6883"})", std::nullopt},
      {R"({"token":"-1"})", std::nullopt},
      {R"({"token":7715688300000000})", std::nullopt},
      {R"({"error":"invalid credentials"})", std::nullopt},
      {R"(["7715688300000000"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = Value::fromJson(c.json);
    // Parsing is asserted on its own, so an empty result below comes from the token rule and not
    // from broken JSON.
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(serverTimeToken(*parsed), c.token) << c.json;
  }
}

TEST(LongPollProtocol, ChannelNamesUseTheLowerCasedAccount) {
  // The parts are joined without a separator, and lower-casing applies to the account alone: "M1"
  // keeps its capital letter.
  EXPECT_EQ(channelName("Alice@Example.com", "M1", "alice", "_accstatus"), "alice@example.comM1alice_accstatus");
}

}  // namespace
}  // namespace tarsel::remote
