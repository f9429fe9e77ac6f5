// The propagation pulls: the account pull at start and the pull of everything
// against the stub server's stored documents, the web-socket flow's table
// read over a scripted table exchange, and the network and wake gate of the
// remote layer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "daemon/remote/propagation/PropagationPulls.h"
#include "daemon/remote/RemoteAccess.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;
using remote::AccountPropagation;
using remote::PropagationPulls;
using remote::PropagationStampStore;

// The count is atomic because the pulls can run on another thread than the test that reads it, as
// in the test that stops a pull under way.
struct CountingAdminPulls final : remote::AdminPropagationPulls {
  std::atomic<int> pulls{0};
  void checkForAdminPropagatedDataForAllUsers() override { ++pulls; }
};

// Flattens each hand-over into one line of message JSON, parent, user and profile, with " sub" at
// the end when the flag is set, so a single string comparison checks all the arguments and their
// order.
struct RecordingWebsocket final : remote::WebSocketPropagationStore {
  std::mutex mu;
  std::vector<std::string> calls;
  void parseWebsockPropagationData(const Value& message, const std::string& parent, const std::string& user,
                                   const std::string& profile, bool sub) override {
    std::lock_guard lock(mu);
    calls.push_back(message.toJson() + " " + parent + " " + user + " " + profile + (sub ? " sub" : ""));
  }
  // Accepts whatever it is asked about, so nothing is missing from calls because this fake turned
  // it down.
  bool shouldAcceptWebsockPropagationChanges(const std::string&, std::int64_t, const std::string&,
                                             const std::optional<std::string>&, const std::string&) override {
    return true;
  }
};

// One table reply, recorded requests.
struct ScriptedExchange final : remote::TableExchange {
  // The same reply answers each exchange until the test sets another; without a value the exchange
  // yields nothing.
  std::optional<std::string> reply;
  std::vector<std::string> asked;
  // Joins address, request JSON and table name into one entry of asked, so the order of requests
  // is kept, and leaves the WebSocketEnd pointer untouched.
  std::optional<std::string> exchange(const std::string& url, const Value& content, const std::string& table,
                                      int, const std::string&, WebSocketEnd*) override {
    asked.push_back(url + " " + content.toJson() + " " + table);
    return reply;
  }
};

class PropagationPullsTest : public HttpTest {
 protected:
  PropagationPullsTest() {
    bound_->profiles = {{"acct", {"alice", "bob"}}, {"solo", {"carol"}}};
  }
  // Builds the account pull around the fixture's own ids_ and bound_, so a test reads the stamps
  // straight from the object the pull wrote them to. The push callback holds this, so the result
  // must not outlive the fixture.
  std::shared_ptr<AccountPropagation> account() {
    AccountPropagation::Services s;
    // Hands out a null store: these tests run the account pull without persistent settings behind
    // it.
    s.store = [] { return std::shared_ptr<const remote::persistentStorageReadWrite>(); };
    s.ids = ids_;
    s.profileAccounts = bound_;
    // Notes the profiles instead of sending anything; the lock is needed because the pull may run
    // on a thread of its own while the test reads pushed().
    s.pushToServerCopy = [this](const std::vector<std::string>& profiles) {
      std::lock_guard lock(mu_);
      for (const auto& p : profiles) pushed_.push_back(p);
    };
    return std::make_shared<AccountPropagation>(std::move(s));
  }
  PropagationPulls pulls() {
    PropagationPulls::Services s;
    s.clock = &clock_;
    s.account = account();
    s.websocket = websocket_;
    // Reads tables_ at the time of the call rather than copying it here, so the getter gives null
    // until a test has put a transport there.
    s.tables = [this] { return tables_; };
    s.admin = admin_;
    return PropagationPulls(std::move(s));
  }
  // Puts a document on the stub under the name a later pull will ask for. The content is encoded
  // before it goes into the JSON body, so the quotes and line ends of the items survive the trip.
  // Tests call startStub() first.
  void storeDocument(const std::string& cname, const std::string& text) const {
    stub_->control("POST", "/remote/store",
                   Value::makeDictionary({{"cname", cname}, {"content", urlEncode::encodePerRequirement(text)}}).toJson());
  }
  // Decodes the body of each request recorded at /sub, in order. The list covers the whole test so
  // far, so the tests compare running totals and not the requests of the last call alone.
  std::vector<std::map<std::string, std::string>> subscriptions() const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : stub_->requestsTo("/sub")) out.push_back(recordedBodyFields(r.stringFor("body")));
    return out;
  }
  std::vector<std::string> pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }

  VirtualClock clock_;
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
  std::shared_ptr<PropagationStampStore> ids_ = std::make_shared<PropagationStampStore>("PropagationDetails", true);
  std::shared_ptr<CountingAdminPulls> admin_ = std::make_shared<CountingAdminPulls>();
  std::shared_ptr<RecordingWebsocket> websocket_ = std::make_shared<RecordingWebsocket>();
  std::shared_ptr<ScriptedExchange> exchange_ = std::make_shared<ScriptedExchange>();
  // Stays null except in the table read test, which fills it before pulling.
  std::shared_ptr<const remote::TableTransport> tables_;
  std::mutex mu_;
  std::vector<std::string> pushed_;
};

// Two items whose id is what the stamp store later reports for their key: 12 for freq and 13 for
// chk_cdp.
const char* kStored =
    "<item type=\"sch\" id=\"12\" key=\"freq\" value=\"3\"/>\r\n<item type=\"set\" id=\"13\" key=\"chk_cdp\" "
    "value=\"1\"/>\r\n";

TEST_F(PropagationPullsTest, ThePullAtStartAsksTheAccountsStoredDocumentWithTheTimeReencoded) {
  startStub();
  storeDocument("acct_prop_serv", kStored);
  auto p = pulls();
  const std::string token = urlEncode::encryptServerTime(std::int64_t{1700000000});
  // The account is written "Acct" but the document asked for is "acct_prop_serv", so the request
  // name uses the lower-cased account, while the stamp lookups below keep the case they are given.
  p.pullPropagationDataForUser("Acct", "127.0.0.1", std::to_string(stub_->port()), token, "alice");
  const auto subs = subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].at("cname"), "acct_prop_serv");
  EXPECT_EQ(subs[0].at("seq"), "1");
  EXPECT_EQ(subs[0].at("ps"), "1");
  // Comparing with a fresh encryption works because the same time gives the same text each time.
  EXPECT_EQ(subs[0].at("st"), urlEncode::encryptServerTime(std::int64_t{1700000000}));
  // The first pull of a profile only records what the server holds.
  EXPECT_EQ(ids_->stampOf("freq", "Acct", "alice"), std::nullopt);
  // ("Acct" is not bound: its profiles get nothing.) The bound account:
  p.pullPropagationDataForUser("acct", "127.0.0.1", std::to_string(stub_->port()), token, "alice");
  EXPECT_EQ(ids_->stampOf("freq", "acct", "alice"), 12);
  EXPECT_EQ(ids_->stampOf("chk_cdp", "acct", "alice"), 13);
  EXPECT_TRUE(targets_->calls().empty());
  EXPECT_TRUE(pushed().empty());
  // No time or no server: no request.
  p.pullPropagationDataForUser("acct", "127.0.0.1", std::to_string(stub_->port()), "", "alice");
  p.pullPropagationDataForUser("acct", "", std::to_string(stub_->port()), token, "alice");
  // Two requests in all: one for "Acct" and one for "acct". The call with an empty time and the
  // call with an empty server added none.
  EXPECT_EQ(subscriptions().size(), 2u);
}

TEST_F(PropagationPullsTest, ThePullOfEverythingAsksEachPollingAccountOnceForAllItsProfiles) {
  startStub();
  storeDocument("acct_prop_serv", kStored);
  auto p = pulls();
  const std::string port = std::to_string(stub_->port());
  const std::string st = urlEncode::encryptServerTime(std::int64_t{1700000000});
  // The pull pauses on the virtual clock before it asks the servers, so the clock has to be moved
  // while the call is running; called plainly, it would wait for a time that does not come.
  driven(clock_, [&] {
    p.pullPropagatedDataForAllUsersAndPropfilesAfterNetworkRechabilityAndMachineWake(
        {{"acct", "alice", "127.0.0.1", port, st, true},
         {"acct", "bob", "127.0.0.1", port, st, true},
         {"solo", "carol", "127.0.0.1", port, st, false},
         {"other", "dave", "127.0.0.1", port, "", true}},
        true, false);
  });
  const auto subs = subscriptions();
  // Four entries lead to one request: alice and bob share "acct", carol's entry has the polling
  // flag off, and dave's has no server time.
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].at("cname"), "acct_prop_serv");
  EXPECT_EQ(subs[0].at("st"), st);
  EXPECT_EQ(ids_->stampOf("freq", "acct", "alice"), 12);
  // Bob has his stamp from the same single reply as alice, because one answer is applied to each
  // listed profile of the account.
  EXPECT_EQ(ids_->stampOf("freq", "acct", "bob"), 12);
  EXPECT_EQ(admin_->pulls.load(), 1);
  // The push to the server copies follows the order of the entries and includes carol and dave,
  // for whom no document was asked.
  EXPECT_EQ(pushed(), (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
}

// A stopping program does not wait out the pull of everything: the stop ends
// the pull under way, and neither the administrators' pulls nor the server
// copies follow.
TEST_F(PropagationPullsTest, AStopEndsThePullOfEverythingTheServerNeverAnswers) {
  startStub();
  Value held = reply(200, R"({"type":"noop"})");
  held.set("delay", 600);  // far beyond the pull's own time-out
  stub_->script("POST", "/sub", Value::makeArray({held}));
  auto p = pulls();
  const std::string st = urlEncode::encryptServerTime(std::int64_t{1700000000});
  remote::StopSignal stop;
  // Runs on its own thread because the call blocks twice, first in the settling pause on the
  // virtual clock and then on the reply the stub holds back.
  auto pending = std::async(std::launch::async, [&] {
    p.pullPropagatedDataForAllUsersAndPropfilesAfterNetworkRechabilityAndMachineWake(
        {{"acct", "alice", "127.0.0.1", std::to_string(stub_->port()), st, true}}, true, false, &stop);
  });
  // The network settles, then the pull goes out.
  ASSERT_TRUE(clock_.waitForWaiters(1, 20s));
  clock_.advance(PropagationPulls::kSettlePause);
  // Stopping only after the request has reached the stub makes sure the stop hits a pull that
  // waits for its reply, not one still in its pause.
  ASSERT_TRUE(eventually([&] { return subscriptions().size() == 1; }, 60s));
  stop.stop();
  // The stub holds its reply far longer than these 20 seconds, so a result in time comes from the
  // stop and not from an answer.
  EXPECT_EQ(pending.wait_for(20s), std::future_status::ready) << "the stop left the pull waiting";
  pending.get();
  EXPECT_EQ(admin_->pulls.load(), 0);
  EXPECT_TRUE(pushed().empty());
  // A stopped signal sends nothing more.
  p.pullPropagatedDataForAllUsersAndPropfilesAfterNetworkRechabilityAndMachineWake(
      {{"acct", "alice", "127.0.0.1", std::to_string(stub_->port()), st, true}}, true, false, &stop);
  // The second call runs on the test's own thread with nobody moving the clock, so with the signal
  // already stopped it must return before any pause as well as before any request.
  EXPECT_EQ(subscriptions().size(), 1u);
}

TEST_F(PropagationPullsTest, TheTableReadHandsOnARowAndNothingForANoRecordAnswer) {
  tables_ = std::make_shared<remote::TableTransport>(remote::TableTransport::Services{
      &clock_, exchange_, [](const std::string&, const std::string&) { return std::optional<std::string>("1"); }});
  auto p = pulls();
  struct Case {
    std::string reply;
    bool handedOn;
  };
  const Case cases[] = {
      {R"({"content":[{"output":"no record"}]})", false},
      {R"({"content":{"settings":[]}})", true},
  };
  // Each round clears the hand-overs but not exchange_->asked, so after the loop calls holds the
  // last case only, while asked.at(0) is still the first request.
  for (const auto& c : cases) {
    exchange_->reply = urlEncode::base64EncodeData(std::string_view(c.reply));
    websocket_->calls.clear();
    p.pullPropagationDataFromDBForUser("acct", "Parent/X", "srv.example", "443", "77", "alice", true);
    EXPECT_EQ(websocket_->calls.size(), c.handedOn ? 1u : 0u) << c.reply;
  }
  // The parent comes before the account in the hand-over, though the pull takes the account first;
  // " sub" comes from the final true.
  EXPECT_EQ(websocket_->calls.at(0), R"({"content":{"settings":[]}} Parent/X acct alice sub)");
  // The path carries the lower-cased parent in Base64 with each slash replaced, since a slash
  // there would split the path. "parent/x" encodes to cGFyZW50L3g=, which has no slash, so it goes
  // in unchanged. The JSON fields keep the parent's case as given.
  const std::string key = urlEncode::base64EncodeData(std::string_view("parent/x"));
  std::string replaced;
  for (char ch : key) replaced += ch == '/' ? std::string("D6FE392AC567") : std::string(1, ch);
  EXPECT_EQ(exchange_->asked.at(0),
            "wss://srv.example:443/ws/vexlonotifydb/" + replaced +
                R"(/prop/ {"aname":"Parent/X","cname":"acct","mid":"Parent/X","operation":"custom","pname":"Parent/X"} all)");
}

// The remote layer's gate: the pull of everything after a network return or
// a wake with the network up, counted by the administrators' pulls.
class PropagationGateTest : public ::testing::Test {
 protected:
  struct NoMonitors final : MonitorMessageService {
    void toMonitors(const Value&, long, const std::optional<std::string>&) override {}
    void toClientsOfAccount(const Value&, long, const std::string&) override {}
    void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
  };
  // Only borrows the run state, so the fixture's runState_ has to live longer than the remote
  // layer that asks for it.
  struct FixedRunState final : remote::RunStateSource {
    explicit FixedRunState(DaemonRunState* s) : state(s) {}
    DaemonRunState* runState() override { return state; }
    DaemonRunState* state;
  };
  PropagationGateTest() {
    root_.writeFile("/var/lib/tarsel/logs/.keep", "");
    // Each test starts with the machine awake; the sleep and wake notices change that from here.
    runState_.setMachineAwake(true);
    AccountPropagation::Services a;
    a.store = [] { return std::shared_ptr<const remote::persistentStorageReadWrite>(); };
    a.ids = std::make_shared<PropagationStampStore>("PropagationDetails", true);
    a.profileAccounts = std::make_shared<FakeProfileAccounts>();
    PropagationPulls::Services p;
    p.clock = &clock_;
    p.account = std::make_shared<AccountPropagation>(std::move(a));
    // No client is added to the remote layer in these tests, so the administrators' count is what
    // shows that a pull of everything ran.
    p.admin = admin_;
    remote::RemoteAccess::Services s{&clock_, std::make_shared<FixedRunState>(&runState_), &registry_,
                                     root_.at("/var/lib/tarsel/RemoteLoginCount.plist")};
    s.propagationPulls = std::make_shared<PropagationPulls>(std::move(p));
    remote_ = std::make_unique<remote::RemoteAccess>(std::move(s));
  }
  // Lets the queued pulls run out (each pauses a second of the clock).
  int pullsAfterSettling() {
    // Waiting for the queue and moving the clock must happen together, because the queued pulls
    // sleep on that clock. The number returned is the total since the fixture was built.
    driven(clock_, [&] { remote_->waitForBackgroundWork(); });
    return admin_->pulls.load();
  }
  void reachability(int flag) { remote_->networkReachability(Value::makeDictionary({{"Rechability", Value(flag)}})); }

  TempRoot root_;
  VirtualClock clock_;
  DaemonRunState runState_;
  UserDS registry_{UserDS::Services{}};
  std::shared_ptr<CountingAdminPulls> admin_ = std::make_shared<CountingAdminPulls>();
  // Declared last and therefore destroyed first, while the clock, run state and registry it points
  // to still exist.
  std::unique_ptr<remote::RemoteAccess> remote_;
};

// Only the change from unreachable to reachable counts: 0 then 1 gives one pull, another 1 leaves
// it at one, and a second 0 then 1 makes two.
TEST_F(PropagationGateTest, ANetworkReturnPullsOnceAndAReachableNoticeWhileReachableNothing) {
  reachability(0);
  reachability(1);
  EXPECT_EQ(pullsAfterSettling(), 1);
  reachability(1);
  EXPECT_EQ(pullsAfterSettling(), 1);
  reachability(0);
  reachability(1);
  EXPECT_EQ(pullsAfterSettling(), 2);
}

// The totals run 0, 1, 2, 2: a wake while the network is down adds nothing, the network's return
// adds one, a sleep and wake with the network up adds one, and a repeated wake adds none.
TEST_F(PropagationGateTest, AWakeWithTheNetworkDownPullsNothingAndTheLaterReturnPulls) {
  reachability(0);
  remote_->receiveSleepNotification();
  remote_->receiveWakeNotification();
  EXPECT_EQ(pullsAfterSettling(), 0);
  reachability(1);
  EXPECT_EQ(pullsAfterSettling(), 1);
  // A wake with the network up pulls; a second wake without a sleep does not.
  remote_->receiveSleepNotification();
  remote_->receiveWakeNotification();
  EXPECT_EQ(pullsAfterSettling(), 2);
  remote_->receiveWakeNotification();
  EXPECT_EQ(pullsAfterSettling(), 2);
}

}  // namespace
}  // namespace tarsel::test
