// A dashboard browser's channels (progress, request, web console) against the
// stub server, on virtual time.
#include <thread>

#include "daemon/remote/channels/ProgressChannel.h"
#include "daemon/remote/channels/RequestChannel.h"
#include "daemon/remote/websocket/WebSockChannel.h"
#include "tests/daemon/remote/BrowserChannelsFixture.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;
using remote::ChannelIdentity;
using remote::ProgressChannel;
using remote::RequestChannel;
using remote::WebSockChannel;

// The channel names in these tests are built from these parts: "Alice" in lower case, "M1",
// "alice" and "B1", then a suffix, as in "aliceM1aliceB1_progress". Messages handed to the owner
// keep the spelling "Alice".
const ChannelIdentity kAlice{"Alice", "alice", "M1", "B1"};

// Five replies arrive in order, and only two may start anything: the first with sequence 5 and the
// one with sequence 8. The repeat of 5, the reply numbered 6 and the one naming bob's set must
// leave no trace in the owner's list.
TEST_F(BrowserChannelsTest, AProgressMessageStartsTheProfilesOwnSetOnceAndAnAcknowledgementClearsIt) {
  auto owner = std::make_shared<FakeOwner>();
  const std::string cname = "aliceM1aliceB1_progress";
  script(cname, Value::makeArray({
                    data(5, "<item backupsetname=\"Default BackupSet_alice\"/>"),
                    // The same message delivered again: not handed on again.
                    data(5, "<item backupsetname=\"Default BackupSet_alice\"/>"),
                    Value::makeDictionary({{"870a8a4e", "4008"}, {"7a36226d", 0}, {"seq", 6}}),
                    // Another profile's set starts nothing.
                    Value::makeDictionary({{"870a8a4e", "35fabc48"},
                                           {"7a36226d", 7},
                                           {"730c560e", urlEncode::encodePerRequirement(
                                                            "<item backupsetname=\"Default BackupSet_bob\"/>")}}),
                    data(8, "<item backupsetname=\"LocalBackupSet_alice\"/>"),
                }));
  auto channel = run<ProgressChannel>(clock_, client(), kAlice, owner);
  // Both conditions are needed. If bob's set were started by mistake, the count would reach two
  // too early; waiting for sequence 8 as well lets the last reply in, and the exact count below
  // then shows the extra start.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return owner->starts().size() >= 2 && channel->sequence() == 8; }, 60s,
                            700ms));
  const auto starts = owner->starts();
  ASSERT_EQ(starts.size(), 2u);
  // The whole dictionary is compared, so an added or missing key fails the test just as a wrong
  // value does.
  const Value online = Value::makeDictionary({{"operationType", 0},
                                              {"operationStartType", 0},
                                              {"operationDetailedType", 0},
                                              {"actionType", 0},
                                              {"userName", "Alice"},
                                              {"profileName", "alice"},
                                              {"operationData", Value::makeDictionary({{"isRemoteAction", true}})}});
  EXPECT_EQ(starts[0], online) << starts[0].toJson();
  // The local set goes through the same path as the online one and differs in these two numbers,
  // while the profile stays alice.
  EXPECT_EQ(starts[1].integerFor("operationType"), 1);
  EXPECT_EQ(starts[1].integerFor("operationDetailedType"), 8);
  EXPECT_EQ(starts[1].stringFor("profileName"), "alice");
  // Every request on the channel is a plain wait: nothing was queued.
  for (const auto& sent : sentOn(cname)) {
    EXPECT_EQ(sent.verb, "sub");
    // The field stays "1" although sequence() has moved on to 8, so a wait does not report the
    // last message received.
    EXPECT_EQ(sent.field("seq"), "1");
    EXPECT_EQ(sent.field("st"), owner->st);
  }
}

TEST_F(BrowserChannelsTest, AProgressLineIsPushedOnceAndTheNextWaitUsesThePushVerb) {
  auto owner = std::make_shared<FakeOwner>();
  const std::string cname = "aliceM1aliceB1_progress";
  // Built by hand rather than through run(), which would start the channel before the lines are
  // queued and could let the first one go out.
  auto channel = std::make_shared<ProgressChannel>(clock_, client(), kAlice, owner);
  channel->enqueue("<item desc=\"one\"/>");
  channel->enqueue("<item desc=\"two\"/>");
  // The stop item takes the place of every line not sent yet.
  channel->replacePending("<item desc=\"?stop\"/>");
  EXPECT_EQ(channel->pending(), std::vector<std::string>{"<item desc=\"?stop\"/>"});
  // Registered here because run() was not used; without this, teardown would wait for a channel
  // that nobody stops.
  ops_.push_back(channel);
  channels_.addOperation(channel);
  // Four requests cover one full round: the first wait, the push, the wait after it and the return
  // to the ordinary verb.
  ASSERT_TRUE(untilSent(cname, 4));
  const auto sent = sentOn(cname);
  // A wait, the push of the line, a wait with the verb "push", then "sub".
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0].verb, "sub");
  // The first request is a plain wait even though a line is already queued; the line goes out with
  // the second.
  EXPECT_FALSE(sent[0].has("content"));
  EXPECT_EQ(sent[1].verb, "push");
  EXPECT_EQ(urlEncode::decodePerRequirement(sent[1].field("content")), "<item desc=\"?stop\"/>");
  EXPECT_EQ(sent[2].verb, "push");
  // The verb alone does not tell a push from a wait, because this wait also uses "push"; only the
  // content field does.
  EXPECT_FALSE(sent[2].has("content"));
  EXPECT_EQ(sent[3].verb, "sub");
  EXPECT_TRUE(channel->pending().empty());
  std::size_t pushes = 0;
  // The requests are read again instead of reusing the earlier copy, so a repeat sent after the
  // fourth request is counted too.
  for (const auto& s : sentOn(cname)) pushes += s.has("content") ? 1 : 0;
  EXPECT_EQ(pushes, 1u) << "a line is pushed once";
}

TEST_F(BrowserChannelsTest, TheRequestChannelHandsEachDocumentToTheHandlerOnce) {
  auto owner = std::make_shared<FakeOwner>();
  owner->handler = std::make_shared<TableHandler>();
  const std::string cname = "aliceM1aliceB1_req";
  // Sequence 2 comes three times, twice as the same document and once as a "noop", and then 3
  // brings a new one. Only the first 2 and the 3 may reach the handler.
  script(cname, Value::makeArray({data(2, "<item channel=\"settings\"/>"), data(2, "<item channel=\"settings\"/>"),
                                  Value::makeDictionary({{"type", "noop"}, {"seq", 2}}),
                                  data(3, "<item channel=\"backupset\"/>")}));
  auto channel = run<RequestChannel>(clock_, client(), kAlice, owner);
  ASSERT_TRUE(runClockUntil(clock_, [&] { return owner->handler->documents().size() >= 2; }, 60s, 700ms));
  // The exact list checks the order as well as the absence of repeats; the "noop" reply leaves
  // nothing in it.
  EXPECT_EQ(owner->handler->documents(),
            (std::vector<std::string>{"<item channel=\"settings\"/>", "<item channel=\"backupset\"/>"}));
  const auto sent = sentOn(cname);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].verb, "sub");
  EXPECT_EQ(sent[0].field("cl"), "1");
  // The channel holds the number of the last document, which is what it compares a repeated
  // delivery against.
  EXPECT_EQ(channel->sequence(), 3);
}

TEST_F(BrowserChannelsTest, WithoutAHandlerARequestIsTracedAndDropped) {
  // The owner's handler stays null, so the channel has nobody to give the document to.
  auto owner = std::make_shared<FakeOwner>();
  const std::string cname = "aliceM1aliceB1_req";
  script(cname, Value::makeArray({data(4, "<item channel=\"settings\"/>")}));
  auto channel = run<RequestChannel>(clock_, client(), kAlice, owner);
  // The sequence advances to 4 even though nobody took the document, so the message counts as
  // received.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return channel->sequence() == 4; }, 60s, 700ms));
  // Polled, since the new sequence can be visible before the line has reached the log file.
  EXPECT_TRUE(eventually([&] {
    return root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log").find("no request handler") != std::string::npos;
  }));
}

TEST_F(BrowserChannelsTest, TheConsolesAnswerGoesWithTheNextRequestAndTheWaitKeepsIt) {
  auto owner = std::make_shared<FakeOwner>();
  owner->handler = std::make_shared<TableHandler>();
  // Set before the channel starts, as its thread reads this table without expecting changes.
  owner->handler->answers["<item cmd=\"logdelete\"/>"] = "<item cmd=\"ok\"/>";
  const std::string cname = "aliceM1aliceB1_websock";
  // The same command is delivered twice with sequence 3. The first delivery produces the answer,
  // and the second must not run the command again.
  script(cname, Value::makeArray({data(3, "<item cmd=\"logdelete\"/>"), data(3, "<item cmd=\"logdelete\"/>")}));
  auto channel = run<WebSockChannel>(clock_, client(), kAlice, owner);
  // No virtual time is needed: the channel does not wait between requests.
  ASSERT_TRUE(eventually([&] { return sentOn(cname).size() >= 4; }, 30s));
  // The four requests show the exchange step by step: a wait without content, the answer, the same
  // answer again after the repeated command, and then the long wait that still carries it.
  const auto sent = sentOn(cname);
  const std::string answer = urlEncode::encodePerRequirement("<item cmd=\"ok\"/>");
  EXPECT_EQ(sent[0].verb, "sub");
  EXPECT_EQ(sent[0].field("seq"), "1");
  EXPECT_FALSE(sent[0].has("content"));
  EXPECT_EQ(sent[1].verb, "websock");
  EXPECT_EQ(sent[1].field("content"), answer);
  // Unlike the first wait, a request that delivers an answer has no sequence field.
  EXPECT_FALSE(sent[1].has("seq"));
  // The repeated command (same sequence) is not answered again: the request
  // goes on unchanged.
  EXPECT_EQ(sent[2].verb, "websock");
  EXPECT_EQ(sent[2].field("content"), answer);
  // After the acknowledgement: "websockr", still carrying the answer.
  EXPECT_EQ(sent[3].verb, "websockr");
  EXPECT_EQ(sent[3].field("content"), answer);
  // One entry for two deliveries: a command such as "logdelete" has an effect, so running it twice
  // would matter.
  EXPECT_EQ(owner->handler->commands(), std::vector<std::string>{"<item cmd=\"logdelete\"/>"});
  // The answer is kept after it has been sent, which is why the later requests can still carry it.
  EXPECT_EQ(channel->responseString(), "<item cmd=\"ok\"/>");
}

TEST_F(BrowserChannelsTest, AfterARequestWithNoReplyTheConsoleChannelWaitsFiveSecondsAndNeverSpins) {
  auto owner = std::make_shared<FakeOwner>();
  const std::string cname = "aliceM1aliceB1_websock";
  // An empty array is no reply.
  script(cname, Value::makeArray({Value::makeArray()}));
  auto channel = run<WebSockChannel>(clock_, client(), kAlice, owner);
  // One request must have arrived before the pause can be checked, because the pause starts only
  // after its empty reply.
  ASSERT_TRUE(eventually([&] { return sentOn(cname).size() >= 1; }, 20s));
  // Time moves only once the channel waits on the clock: the reply may still
  // be on its way to the channel when the request has reached the stub.
  ASSERT_TRUE(clock_.waitForWaiters(1, 20s));
  EXPECT_EQ(sentOn(cname).size(), 1u) << "no request before the pause is over";
  // Four of the five seconds pass, so the channel must still be silent; the single second added
  // further down completes the pause.
  clock_.advance(4s);
  // A real sleep, as the virtual clock does not move by itself: it gives a request sent too early
  // time to reach the stub and be counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sentOn(cname).size(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return sentOn(cname).size() >= 2; }));
  // The channel resumes with "websockr" and not with "sub", although no command was ever received.
  EXPECT_EQ(sentOn(cname)[1].verb, "websockr");
}

TEST_F(BrowserChannelsTest, AnUnreachableNetworkSendsNothing) {
  auto owner = std::make_shared<FakeOwner>();
  // Cleared before either channel starts, so neither can slip a first request through.
  owner->reachable = false;
  auto progress = run<ProgressChannel>(clock_, client(), kAlice, owner);
  auto console = run<WebSockChannel>(clock_, client(), kAlice, owner);
  // Both channels must be waiting on the clock before it moves; time advanced earlier would not
  // count towards the wait of one that arrives late.
  ASSERT_TRUE(clock_.waitForWaiters(2, 20s));
  clock_.advance(60s);
  std::this_thread::sleep_for(300ms);
  // Checks everything the stub recorded rather than one channel's requests, so it covers both
  // channels at once.
  EXPECT_TRUE(stub_->requests().array().empty());
  owner->reachable = true;
  // The same two channels, never restarted, must pick up the change by themselves once the clock
  // moves again.
  ASSERT_TRUE(untilSent("aliceM1aliceB1_websock", 1));
  ASSERT_TRUE(untilSent("aliceM1aliceB1_progress", 1));
}

TEST_F(BrowserChannelsTest, AStoppedChannelEndsAtOnceAndAChannelWhoseOwnerIsGoneStops) {
  auto owner = std::make_shared<FakeOwner>();
  auto channel = run<RequestChannel>(clock_, client(), kAlice, owner);
  // Waiting for a request makes sure that the stop hits a channel already at work and not one
  // still in the queue.
  ASSERT_TRUE(untilSent("aliceM1aliceB1_req", 1));
  channel->setStopOperation(true);
  ASSERT_TRUE(eventually([&] { return channel->isFinished(); }, 20s));
  // An empty weak pointer cannot be locked, just like that of an owner already destroyed. The
  // channel has to finish by itself, as no stop is requested here.
  auto orphan = run<ProgressChannel>(clock_, client(), kAlice, std::weak_ptr<remote::BrowserChannelOwner>());
  ASSERT_TRUE(eventually([&] { return orphan->isFinished(); }, 20s));
}

TEST_F(BrowserChannelsTest, StoppingAChannelEndsItsPendingPollInsteadOfWaitingOutTheServersHold) {
  // The server holds every poll for a minute.
  const Value held = Value::makeDictionary({{"body", R"({"type":"noop"})"}, {"delay", 60}});
  // Scripted for POST requests by path prefix instead of channel name, with three held replies so
  // that a further poll would be held as well.
  stub_->scriptPrefix("POST", "/", Value::makeArray({held, held, held}));
  auto owner = std::make_shared<FakeOwner>();
  auto channel = run<RequestChannel>(clock_, client(), kAlice, owner);
  ASSERT_TRUE(untilSent("aliceM1aliceB1_req", 1));
  // The request is recorded on arrival; the short real pause gives the channel time to settle into
  // the held poll before the next check.
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(channel->isFinished());
  // Measured in real time, since the stub's hold is real and the virtual clock has no influence on
  // it.
  const auto asked = std::chrono::steady_clock::now();
  channel->setStopOperation(true);
  // The limit of 30 seconds is half of the 60 second hold, so a channel that waited for the reply
  // would fail here.
  ASSERT_TRUE(eventually([&] { return channel->isFinished(); }, 30s));
  // Well inside the server's hold, however busy the machine is.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  // The stop is no failure of the request: nothing traced as one.
  const std::string trace =
      root_.exists("/var/lib/tarsel/logs/RemoteTrace.log") ? root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log") : "";
  // If the log was never created the text above is empty, which passes too: no trace at all is
  // also no traced failure.
  EXPECT_EQ(trace.find("Error code : 0"), std::string::npos) << trace;
}

}  // namespace
}  // namespace tarsel::test

namespace tarsel::test {
namespace {

// A browser that never reads cannot grow a progress channel's queue without
// end: the oldest progress lines go first, a stop line stays.
TEST_F(BrowserChannelsTest, AProgressQueueIsBoundedAndKeepsItsStopLine) {
  auto owner = std::make_shared<FakeOwner>();
  // Never added to the operation queue, so nothing drains the lines while they are counted and
  // teardown has nothing to stop.
  auto channel = std::make_shared<ProgressChannel>(clock_, client(), kAlice, owner);
  const std::string stop = "<item desc=\"?stop\" fname=\"\" />";
  channel->enqueue(stop);
  for (std::size_t i = 0; i < ProgressChannel::kMaxPending + 10; ++i)
    channel->enqueue("<item desc=\"\" totpers=\"" + std::to_string(i) + "\" />");
  const auto pending = channel->pending();
  ASSERT_EQ(pending.size(), ProgressChannel::kMaxPending);
  // The stop line is the oldest of all and would be the first to go if age alone decided.
  EXPECT_EQ(pending.front(), stop);
  EXPECT_EQ(pending[1], "<item desc=\"\" totpers=\"11\" />");
  // The newest line must survive, which shows that room is made at the old end and that new lines
  // are not refused.
  EXPECT_EQ(pending.back(), "<item desc=\"\" totpers=\"" + std::to_string(ProgressChannel::kMaxPending + 9) + "\" />");
}

}  // namespace
}  // namespace tarsel::test
