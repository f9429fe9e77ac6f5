#include "daemon/remote/long_poll/LongPollClient.h"

#include <chrono>

#include "foundation/utils/urlEncode.h"
#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {
namespace {

using remote::LongPollClient;
using remote::LongPollForm;
using remote::LongPollReply;

class LongPollClientTest : public HttpTest {
 protected:
  // The port is read from the running stub, so the stub has to be started before its client is
  // built.
  LongPollClient clientFor(StubServer& stub, bool closeConnection = false) {
    return LongPollClient("127.0.0.1", std::to_string(stub.port()), {}, closeConnection);
  }
  // Both values are pasted into the JSON as they are: cname must hold no quote or backslash, and
  // repliesJson must itself be a JSON array with one element for each later call.
  static void scriptChannel(StubServer& stub, const std::string& cname, const std::string& repliesJson) {
    stub.control("POST", "/remote/script", R"({"cname":")" + cname + R"(","replies":)" + repliesJson + "}");
  }
  // A state that does not parse becomes a default Value, so a test fails on its own checks and not
  // by reading a failed result.
  static Value remoteState(StubServer& stub) {
    auto parsed = Value::fromJson(stub.control("GET", "/remote/state", ""));
    return parsed ? *parsed : Value();
  }
};

TEST_F(LongPollClientTest, PushedMessagesComeBackInOrderWithTheirSequence) {
  StubServer& stub = startStub();
  LongPollClient client = clientFor(stub, /*closeConnection=*/true);
  // 1577836800 is 2020-01-01 00:00:00 UTC. The encoded time is kept in a variable because the
  // request body is later compared with it character by character.
  const std::string st = urlEncode::encryptServerTime(std::int64_t{1577836800});
  // Both messages are queued before anyone subscribes, so the loop below proves order as well as
  // delivery: the text with a="1" has to carry sequence 1.
  for (const char* text : {"<item a=\"1\"/>", "<item a=\"2\"/>"}) {
    auto out = client.call(LongPollForm::Push,
                           {{"cname", "alice m&1"}, {"content", urlEncode::encodePerRequirement(text)}, {"st", st}});
    ASSERT_FALSE(out.error) << out.error->description;
    EXPECT_EQ(out.reply.kind, LongPollReply::Kind::Ack);
  }
  // The two calls pass identical values; only the sequence and the content of the reply tell the
  // messages apart. The content was pushed encoded and is expected back as plain text.
  for (int seq : {1, 2}) {
    auto out = client.call(LongPollForm::Subscribe, {{"cname", "alice m&1"}, {"st", st}});
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.reply.kind, LongPollReply::Kind::Data);
    EXPECT_EQ(out.reply.sequence, seq);
    EXPECT_EQ(out.reply.content, "<item a=\"" + std::to_string(seq) + "\"/>");
  }
  // The request form: POST to the verb, the body with its leading "?", the
  // name escaped as one value, "Connection: close" for the daemon's own requests.
  auto subs = stub.requestsTo("/sub");
  ASSERT_FALSE(subs.empty());
  EXPECT_EQ(subs[0].stringFor("method"), "POST");
  // In the channel name the space becomes %20 and the ampersand %26. Left raw, "&1" would end the
  // name and begin another field.
  EXPECT_EQ(subs[0].stringFor("body"), "?cname=alice%20m%261&seq=1&st=" + st);
  EXPECT_EQ(headerOf(subs[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(headerOf(subs[0], "Connection"), "close");
  EXPECT_TRUE(subs[0].boolFor("secure"));
}

TEST_F(LongPollClientTest, NothingToServeIsANoopAfterAShortWait) {
  StubServer& stub = startStub();
  LongPollClient client = clientFor(stub);
  const auto start = std::chrono::steady_clock::now();
  auto out = client.call(LongPollForm::Subscribe, {{"cname", "quiet"}, {"st", "1"}});
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.reply.kind, LongPollReply::Kind::Ack);
  // Only a lower bound is checked, so a slow machine cannot fail the test. The steady clock keeps
  // a change of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // The channels keep their connection.
  EXPECT_NE(headerOf(stub.requestsTo("/sub").at(0), "Connection"), "close");
}

TEST_F(LongPollClientTest, StoredDocumentsAndScriptedRepliesReachTheirChannelOnly) {
  StubServer& stub = startStub();
  LongPollClient client = clientFor(stub);
  const std::string doc = urlEncode::encodePerRequirement("<item disable=\"1\" block=\"0\"/>");
  ASSERT_FALSE(client.call(LongPollForm::PushStatus, {{"cname", "alice_accstatus"}, {"content", doc}, {"st", "1"}}).error);
  // Two answers wait for bob_x. The first is wrapped in an array and is read as its first element,
  // giving AuthFailed; the second gives the document. The encoded text can stand inside a JSON
  // string without further escaping.
  scriptChannel(stub, "bob_x", R"([[{"870a8a4e":"4001"}], {"870a8a4e":"14bc1004","730c560e":")" + doc + R"("}])");

  // This runs after the script for bob_x is in place, so a scripted reply handed to the wrong
  // channel would show here as AuthFailed.
  auto alice = client.call(LongPollForm::StoredDocument, {{"cname", "alice_accstatus"}, {"st", "1"}});
  EXPECT_EQ(alice.reply.kind, LongPollReply::Kind::File);
  EXPECT_EQ(alice.reply.content, "<item disable=\"1\" block=\"0\"/>");
  // A stored document is no message of the channel's queue.
  EXPECT_EQ(client.call(LongPollForm::Subscribe, {{"cname", "alice_accstatus"}, {"st", "1"}}).reply.kind,
            LongPollReply::Kind::Ack);

  auto first = client.call(LongPollForm::StoredDocument, {{"cname", "bob_x"}, {"st", "1"}});
  EXPECT_EQ(first.reply.kind, LongPollReply::Kind::AuthFailed);
  auto second = client.call(LongPollForm::StoredDocument, {{"cname", "bob_x"}, {"st", "1"}});
  EXPECT_EQ(second.reply.kind, LongPollReply::Kind::File);
  EXPECT_EQ(second.reply.content, "<item disable=\"1\" block=\"0\"/>");
  // The third call finds both scripted replies used up and falls back to the plain Ack.
  EXPECT_EQ(client.call(LongPollForm::StoredDocument, {{"cname", "bob_x"}, {"st", "1"}}).reply.kind,
            LongPollReply::Kind::Ack);
}

TEST_F(LongPollClientTest, ARegistrationCarriesEveryValueWhole) {
  StubServer& stub = startStub();
  LongPollClient client = clientFor(stub);
  // The value of nname looks like a second "st" field. If it were sent unescaped, the stub would
  // see nname as "x" and a competing st of 1, which is why both fields are checked below.
  auto out = client.call(LongPollForm::Register, {{"cname", "bob"},
                                                  {"aname", "bob"},
                                                  {"pname", "bob"},
                                                  {"mid", "M1"},
                                                  {"hname", "host"},
                                                  {"nname", "x&st=1"},
                                                  {"st", "42"}});
  ASSERT_FALSE(out.error);
  Value state = remoteState(stub);
  const Value* regs = state.get("registrations");
  ASSERT_TRUE(regs && regs->get("bob"));
  const Value& fields = regs->get("bob")->at(0);
  EXPECT_EQ(fields.stringFor("nname"), "x&st=1");
  EXPECT_EQ(fields.stringFor("st"), "42");
  // No type was passed in the call; the Register form adds it by itself.
  EXPECT_EQ(fields.stringFor("type"), "mac");
}

TEST_F(LongPollClientTest, AReplyLongerThanTheCapFailsTheRequest) {
  StubServer& stub = startStub();
  LongPollClient client = clientFor(stub);
  // The content alone is one byte over the cap, so the complete body, with its JSON around it, is
  // over it too.
  std::string big(remote::kMaxLongPollReplyBytes + 1, 'a');
  stub.script("POST", "/sub", Value::makeArray({reply(200, "{\"type\":\"data\",\"content\":\"" + big + "\"}")}));
  auto out = client.call(LongPollForm::Subscribe, {{"cname", "c"}, {"st", "1"}});
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->description.find("longer than"), std::string::npos) << out.error->description;
  EXPECT_EQ(out.reply.kind, LongPollReply::Kind::None);
}

TEST_F(LongPollClientTest, AServerThatFailsVerificationGetsNoBody) {
  // A certificate for another host name, and one of a root nobody trusts.
  for (const TestPki::Pair* pair : {&pki_.wrongHost, &pki_.otherServer}) {
    StubServer& stub = startStub(*pair);
    LongPollClient client = clientFor(stub);
    auto out = client.call(LongPollForm::Subscribe, {{"cname", "c"}, {"st", "1"}});
    EXPECT_TRUE(out.error);
    EXPECT_EQ(out.reply.kind, LongPollReply::Kind::None);
    // The connection has to be given up before the request is written: an error after sending
    // would still have shown the server the channel name and the time.
    EXPECT_TRUE(stub.requestsTo("/sub").empty());
    stub_.reset();
  }
}

TEST_F(LongPollClientTest, AnAddressThatIsNotAHostIsNotAsked) {
  StubServer& stub = startStub();
  // Each text would change the meaning of a URL if pasted into it: a slash starts a path, an "@"
  // makes the front part a user name. The port is the stub's real one, so a request that reached
  // it would be counted below.
  for (const char* host : {"127.0.0.1/evil?", "user@127.0.0.1", "", "127.0.0.1 x"}) {
    LongPollClient client(host, std::to_string(stub.port()), {});
    auto out = client.call(LongPollForm::Subscribe, {{"cname", "c"}, {"st", "1"}});
    EXPECT_TRUE(out.error) << host;
  }
  // A lenient number parser would stop at the "x" and take 44 as the port; the whole text has to
  // be a number.
  LongPollClient badPort("127.0.0.1", "44x", {});
  EXPECT_TRUE(badPort.call(LongPollForm::Subscribe, {{"cname", "c"}, {"st", "1"}}).error);
  EXPECT_TRUE(stub.requests().array().empty());
}

}  // namespace
}  // namespace tarsel::test
