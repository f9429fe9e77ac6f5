// The browser monitor of a profile's remote client (both list forms, the
// 299/300 s rule, removals, the end-of-progress items) and the accounts'
// propagation channels, against the stub server on virtual time.
#include <thread>

#include "daemon/core/DaemonRunState.h"
#include "daemon/remote/channels/ConnectedChannels.h"
#include "daemon/remote/channels/ProgressChannel.h"
#include "daemon/remote/propagation/PropagationChannel.h"
#include "daemon/remote/RemoteAccess.h"
#include "foundation/users/UserDS.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/BrowserChannelsFixture.h"
#include "tests/daemon/remote/StoreFakes.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;
using remote::ClientParams;
using remote::ConnectedChannels;
using remote::RemoteAccess;

// The clients and propagation channels here get their server clock started from this instant, so
// times in the tests are offsets from it: kServerSeconds - 1000 is a browser already 1000 s behind
// when the client starts.
constexpr std::int64_t kServerSeconds = 1700000000;

// Takes the place of the device information and keeps what it was handed. A monitor round may
// report while the test is polling got(), so both sides take the lock and got() returns a copy.
class RecordedDevices final : public remote::DeviceInfoReceiver {
 public:
  void checkForDeviceInfo(const Value& devices, const std::string& user, const std::string& profile) override {
    std::lock_guard lock(mu_);
    // User, profile and list go into one string, such as "alice/alice:[...]", so a single
    // comparison covers all three arguments.
    got_.push_back(user + "/" + profile + ":" + devices.toJson());
  }
  std::vector<std::string> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

class BrowserMonitorTest : public BrowserChannelsTest {
 protected:
  // The order matters: the clients go first because they feed both queues, then the queues are
  // drained. The members below are destroyed only after this body, so callbacks that captured the
  // fixture still find mu_ and propagation_ while they finish.
  ~BrowserMonitorTest() override {
    stopClients();
    channels_.waitUntilAllOperationsAreFinished();
    work_.waitUntilAllOperationsAreFinished();
  }
  // Stops the clients and waits until they are gone: a monitor round under
  // way holds its client and may still call the test's services until then.
  void stopClients() {
    // Weak pointers watch the clients without keeping them alive. A test that still holds its own
    // shared_ptr must reset it before calling stopClients(), or the wait below runs its full 60 s
    // and fails.
    std::vector<std::weak_ptr<ConnectedChannels>> gone;
    for (auto& c : clients_) {
      c->setStopOperation(true);
      gone.push_back(c);
    }
    // The fixture's own references have to go before the wait, since they alone would keep every
    // client from expiring.
    clients_.clear();
    EXPECT_TRUE(eventually([&] {
      return std::all_of(gone.begin(), gone.end(), [](const auto& w) { return w.expired(); });
    }, 60s));
  }
  // Builds a client but does not start it; the test calls start() when its script on the stub is
  // in place. The fixture keeps a second reference in clients_, so dropping the returned pointer
  // does not end the client. With polling false the client uses the web socket flow.
  std::shared_ptr<ConnectedChannels> client(const std::string& user, const std::string& profile, bool polling = true) {
    ClientParams p;
    p.pollingFlow = polling;
    p.userName = user;
    p.profileName = profile;
    p.server = "127.0.0.1";
    p.port = std::to_string(stub_->port());
    p.machineId = "M1";
    p.machineName = "box";
    p.nickname = "box";
    p.serverTime = urlEncode::encryptServerTime(kServerSeconds);
    ConnectedChannels::Services s;
    s.clock = &clock_;
    s.loop = &loop_.runLoop();
    s.monitors = &monitors_;
    s.work = &work_;
    s.channels = &channels_;
    s.devices = devices_;
    // These callbacks are handed over when the client is built. A test must therefore set
    // freshServerTime_, logsChanged_, queueLogList_ or settingsStore_ before it calls client(); a
    // later assignment does not reach a client that exists.
    s.freshServerTime = freshServerTime_;
    s.logsChanged = logsChanged_;
    s.queueLogList = queueLogList_;
    s.settingsStore = settingsStore_;
    // Records the request for a propagation channel instead of opening one, as "Alice/B1". It is
    // called from a monitor round, hence the lock.
    s.propagation = [this](const ConnectedChannels& c, const std::string& browser) {
      std::lock_guard lock(mu_);
      propagation_.push_back(c.userName() + "/" + browser);
    };
    auto made = std::make_shared<ConnectedChannels>(std::move(s), std::move(p));
    clients_.push_back(made);
    return made;
  }
  // Each element of lists is one complete browser list, and successive elements stand for
  // successive states of the account. A browser ages by appearing in two elements with different
  // ages.
  void browsers(const std::string& cname, const Value& lists) const {
    stub_->control("POST", "/remote/browsers", Value::makeDictionary({{"cname", cname}, {"lists", lists}}).toJson());
  }
  // The age is given in seconds behind the server time, not as an instant. The stage is machine id
  // plus profile, so "M1alice" matches the clients built here (M1, alice) and "M2alice" is another
  // computer.
  static Value entry(const std::string& bid, const std::string& stage, std::int64_t age) {
    return Value::makeDictionary({{"bid", bid}, {"stage", stage}, {"age", age}, {"pname", "alice"}});
  }
  // A reply that does not parse becomes an empty Value instead of a failure, so a condition polled
  // with runClockUntil simply tries again. Callers check for each key before using it.
  Value remoteState() const {
    auto parsed = Value::fromJson(stub_->control("GET", "/remote/state", ""));
    return parsed ? *parsed : Value();
  }
  // Reduces each channel to its browser id and the last part of its name:
  // "aliceM1aliceB1_progress" of browser B1 gives "B1_progress". The result is sorted because the
  // order of the client's channels is not what the tests check.
  std::vector<std::string> browserIdsOfChannels(const ConnectedChannels& c) const {
    std::vector<std::string> out;
    // The suffix starts at the last underscore, so underscores earlier in the account or machine
    // part do no harm. The name must contain one, since substr throws when rfind finds nothing.
    for (const auto& op : c.channelOperations()) out.push_back(op->browserId() + op->channelName().substr(op->channelName().rfind('_')));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns the decoded contents pushed on one channel, in the order sentOn lists them. Pushes
  // without a content field are left out, so the positions in the result count items, not
  // requests.
  std::vector<std::string> endOfProgressItems(const std::string& cname) const {
    std::vector<std::string> out;
    for (const auto& s : sentOn(cname))
      if (s.verb == "push" && s.has("content")) out.push_back(urlEncode::decodePerRequirement(s.field("content")));
    return out;
  }

  NoMonitors monitors_;
  // Empty unless a test fills them in, so a test shows by its assignments which of the client's
  // services it depends on.
  std::function<std::optional<std::string>(const std::string&, const std::string&)> freshServerTime_;
  std::function<bool(const std::string&)> logsChanged_;
  std::function<void(ConnectedChannels&)> queueLogList_;
  std::function<std::shared_ptr<const remote::persistentStorageReadWrite>()> settingsStore_;
  std::shared_ptr<RecordedDevices> devices_ = std::make_shared<RecordedDevices>();
  OperationQueue work_{"work"};
  std::vector<std::shared_ptr<ConnectedChannels>> clients_;
  // Guards propagation_, which monitor rounds write while the test reads. The tests' own
  // recordings use a local mutex instead.
  std::mutex mu_;
  std::vector<std::string> propagation_;
};

TEST_F(BrowserMonitorTest, ABrowserOfThisComputerGetsItsChannelsAndLosesThemAtThreeHundredSeconds) {
  // B2 is 299 s behind (still active), then 300 s (inactive); X watches
  // another computer of the account.
  browsers("alice_browser", Value::makeArray({
                                Value::makeArray({entry("B1", "M1alice", 0), entry("B2", "M1alice", 299),
                                                  entry("X", "M2alice", 0)}),
                                Value::makeArray({entry("B1", "M1alice", 0), entry("B2", "M1alice", 300),
                                                  entry("X", "M2alice", 0)}),
                            }));
  auto alice = client("Alice", "alice");
  alice->start();
  // Two removals are awaited, not one, because B2's removal is sent again with X's entry; stopping
  // at the first would make the exact size check below depend on timing.
  ASSERT_TRUE(runClockUntil(clock_, [&] {
    const Value state = remoteState();
    const Value* devices = state.get("devices");
    return devices && devices->get("alice_browser") && devices->get("alice_browser")->size() >= 2;
  }, 90s, 700ms)) << root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log");

  // The removal names B2 with its stage, on the browser-list channel; it is
  // sent again with the later entry of the same list (X).
  const Value removed = *remoteState().get("devices")->get("alice_browser");
  ASSERT_EQ(removed.size(), 2u) << removed.toJson();
  for (const Value& r : removed.array()) {
    EXPECT_EQ(r.stringFor("bid"), "B2");
    EXPECT_EQ(r.stringFor("stage"), "M1alice");
    EXPECT_EQ(r.stringFor("pname"), "alice");
    EXPECT_EQ(r.stringFor("rm"), "1");
  }
  // B1 keeps its three channels; B2's are gone; X never had any.
  EXPECT_EQ(browserIdsOfChannels(*alice),
            (std::vector<std::string>{"B1_progress", "B1_req", "B1_websock"}));
  EXPECT_EQ(alice->connectedBrowsersList(), std::vector<std::string>{"B1"});
  // The browser-list request: the account's channel, the stored-document form.
  const auto polls = sentOn("alice_browser");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].verb, "sub");
  EXPECT_EQ(polls[0].field("seq"), "1");
  EXPECT_EQ(polls[0].field("ps"), "1");
  // Two end-of-progress items before and two after the channels were queued.
  const auto items = endOfProgressItems("aliceM1aliceB1_progress");
  ASSERT_GE(items.size(), 4u);
  // Items come in pairs, Backup with prgtype 1 at even positions and Restore with prgtype 3 at odd
  // ones. Items 0 and 1 are thus the pair sent before the channels were queued, 2 and 3 the pair
  // sent after.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(items[i].find("desc=\"?fullstop\""), std::string::npos) << items[i];
    EXPECT_NE(items[i].find(i % 2 == 0 ? "opType=\"Backup\"" : "opType=\"Restore\""), std::string::npos) << items[i];
    EXPECT_NE(items[i].find(i % 2 == 0 ? "prgtype=\"1\"" : "prgtype=\"3\""), std::string::npos) << items[i];
    // The item keeps the account name as it was given, although the channel it travels on has it
    // in lower case.
    EXPECT_NE(items[i].find("username=\"Alice\""), std::string::npos) << items[i];
  }
  // This is the name X's channel would have had if the browser had been taken for one of this
  // computer.
  EXPECT_TRUE(endOfProgressItems("aliceM1aliceX_progress").empty());
  EXPECT_TRUE(alice->timeMacActive()) << "an active browser switches the alive time on";
  // The client is still running here and may record another request, so propagation_ is read under
  // its lock.
  std::lock_guard lock(mu_);
  EXPECT_NE(std::find(propagation_.begin(), propagation_.end(), "Alice/B1"), propagation_.end());
  // X belongs to another computer and gets no channels, yet a propagation channel is asked for on
  // its behalf too: that channel belongs to the account, not to the computer.
  EXPECT_NE(std::find(propagation_.begin(), propagation_.end(), "Alice/X"), propagation_.end());
}

TEST_F(BrowserMonitorTest, ABrowserOfAnotherComputerKeepsTheAliveTimeButGetsNoChannels) {
  const Value devices = Value::makeArray({Value::makeDictionary({{"did", "D1"}, {"dtime", "1"}})});
  stub_->control("POST", "/remote/browsers",
                 Value::makeDictionary({{"cname", "alice_browser"},
                                        {"lists", Value::makeArray({Value::makeArray({entry("X", "M2alice", 0)})})},
                                        {"devices", devices}})
                     .toJson());
  auto alice = client("alice", "alice");
  alice->start();
  // Both conditions must hold before the checks below mean anything. Before a list has been read
  // the client has no channels and no browsers anyway, so the empty checks would pass without
  // proving that X was looked at.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return alice->timeMacActive() && !devices_->got().empty(); }, 60s, 700ms));
  EXPECT_TRUE(alice->channelOperations().empty());
  EXPECT_TRUE(alice->connectedBrowsersList().empty());
  // The account's device list goes to the device information, as it came.
  EXPECT_EQ(devices_->got()[0], "alice/alice:" + devices.toJson());
}

TEST_F(BrowserMonitorTest, TheSecondListFormServesItsBrowsersAndClearsTheListOfAnInactiveOne) {
  // Each item is encoded by itself, and the "###" between items stays plain, so a reply has to be
  // split before its pieces are decoded.
  auto item = [](const std::string& bid, std::int64_t time) {
    return urlEncode::encodePerRequirement("<item browserid=\"" + bid + "\" time=\"" + std::to_string(time) +
                                           "\" stage=\"M1alice\"/>");
  };
  // The first reply wraps its list in separators, which leaves an empty piece at either end that
  // must not count as a browser. B7 carries the starting server time, so it is active.
  const Value first = Value::makeArray(
      {Value::makeDictionary({{"type", "data"}, {"content", "###" + item("B7", kServerSeconds) + "###"}})});
  // Zero times are skipped; B7 then lies far behind.
  const Value second = Value::makeArray({Value::makeDictionary(
      {{"730c560e", item("B8", 0) + "###" + item("B7", kServerSeconds - 1000)}})});
  stub_->control("POST", "/remote/script",
                 Value::makeDictionary({{"cname", "alice_browser"}, {"replies", Value::makeArray({first, second})}})
                     .toJson());
  auto alice = client("alice", "alice");
  alice->start();
  // The clear goes out on "alice_browsers", with an s, while the list itself is polled on
  // "alice_browser". Waiting for it proves that the second reply was handled.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return !sentOn("alice_browsers").empty(); }, 60s, 700ms))
      << root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log");
  EXPECT_EQ(sentOn("alice_browsers")[0].verb, "clear");
  EXPECT_TRUE(alice->connectedBrowsersList().empty());
  EXPECT_TRUE(alice->channelOperations().empty()) << "B7's channels stopped";
  // Shows that B7 really was active in the first round. Without this the empty lists above could
  // also mean that the first reply was never understood.
  EXPECT_GE(endOfProgressItems("aliceM1aliceB7_progress").size(), 4u);
}

TEST_F(BrowserMonitorTest, ARefusedServerTimeIsResetAtOnceThenOnlyAfterTwoMinutes) {
  // The two replies refuse the server time in different shapes, one by a code and one by its type
  // text. Both have to count as a failure for the count of 2 at the end.
  const Value refused = Value::makeDictionary({{"870a8a4e", "4001"}});
  const Value refusedByType = Value::makeDictionary({{"type", "user authentication failed"}});
  stub_->control("POST", "/remote/script",
                 Value::makeDictionary({{"cname", "alice_browser"}, {"replies", Value::makeArray({refused, refusedByType})}})
                     .toJson());
  // Lies 5000 s ahead, far more than the client's clock gains by itself in the wait below, so
  // reaching it can only come from a reset.
  const std::int64_t fresh = kServerSeconds + 5000;
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<Clock::WallTime> when;
  // Captures locals by reference, so the client must be gone before the test returns. It notes the
  // virtual time of each request, from which the gap between the two resets is measured.
  freshServerTime_ = [&](const std::string& user, const std::string& profile) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    asked.push_back(user + "/" + profile);
    when.push_back(clock_.now());
    return urlEncode::encryptServerTime(fresh);
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return asked.size();
  };
  auto alice = client("Alice", "alice");
  alice->start();
  // The first refusal resets at once: the clock's instant moves to the fresh time.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return count() == 1; }, 60s, 700ms));
  // A separate wait is needed because the callback counts before it returns: at count 1 the client
  // may not have taken over the new time yet.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return alice->serverClock()->instant() >= fresh; }, 30s, 700ms));
  // The upper bound shows that the clock was set to the fresh time and only ran on a little from
  // there.
  EXPECT_LT(alice->serverClock()->instant(), fresh + 60);
  // The second waits two minutes of the clock first.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return sentOn("alice_browser").size() >= 2; }, 60s, 700ms));
  // The second poll is out but no second fresh time has been asked for, so its refusal is being
  // held back and not acted on at once.
  EXPECT_EQ(count(), 1u);
  ASSERT_TRUE(runClockUntil(clock_, [&] { return count() == 2; }, 60s, 700ms));
  EXPECT_EQ(alice->authenticationFailures(), 2);
  // The local reference goes first, or stopClients() would wait for a client this test still owns.
  // Once the client is gone no callback can run, so asked and when are read without the mutex.
  alice.reset();
  stopClients();
  EXPECT_EQ(asked, (std::vector<std::string>{"Alice/alice", "Alice/alice"}));
  // Only a lower bound is checked, because the virtual clock moves in steps and the second request
  // falls on the first step past the wait.
  EXPECT_GE(when[1] - when[0], ConnectedChannels::kAuthRetryWait);
}

TEST_F(BrowserMonitorTest, TheWebSocketFlowResetsItsServerTimeAtMostOnceInTwoMinutes) {
  std::atomic<int> asked{0};
  freshServerTime_ = [&](const std::string&, const std::string&) -> std::optional<std::string> {
    ++asked;
    return urlEncode::encryptServerTime(kServerSeconds + 100);
  };
  // Neither client in this test is started. resetServerTime() is called directly, so the count is
  // settled when the call returns and no waiting is needed.
  auto alice = client("alice", "alice", /*polling=*/false);
  const auto start = clock_.now();
  // A reset needs more than 120 s since the last one that went through. The first is at 0, so 120
  // is still refused and 121 passes; from there 200 is only 79 s on, and 242 is 121 s on and
  // passes again.
  const struct {
    std::chrono::seconds after;
    int asked;
  } steps[] = {{0s, 1}, {60s, 1}, {120s, 1}, {121s, 2}, {200s, 2}, {242s, 3}};
  for (const auto& step : steps) {
    clock_.setNow(start + step.after);
    alice->resetServerTime();
    EXPECT_EQ(asked.load(), step.asked) << step.after.count();
  }
  // The polling flow has no such limit.
  auto bob = client("bob", "bob");
  bob->resetServerTime();
  bob->resetServerTime();
  // The callback is shared by both clients: 3 requests from alice's steps plus bob's 2 back to
  // back make 5.
  EXPECT_EQ(asked.load(), 5);
}

TEST_F(BrowserMonitorTest, WithoutAFreshServerTimeTheMonitorGoesOnAndTracesIt) {
  stub_->control("POST", "/remote/script",
                 Value::makeDictionary({{"cname", "alice_browser"},
                                        {"replies", Value::makeArray({Value::makeDictionary({{"870a8a4e", "4001"}})})}})
                     .toJson());
  std::atomic<int> asked{0};
  freshServerTime_ = [&](const std::string&, const std::string&) -> std::optional<std::string> {
    ++asked;
    // No fresh time can be had, so the client has nothing to set its clock to and must keep the
    // one it has.
    return std::nullopt;
  };
  auto alice = client("alice", "alice");
  alice->start();
  const std::int64_t before = alice->serverClock()->instant();
  // Only the first reply is scripted as a refusal. Reaching a third poll shows that the failed
  // reset did not end the monitor, and the single request below that later normal replies do not
  // ask again.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return sentOn("alice_browser").size() >= 3; }, 60s, 700ms));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_LT(alice->serverClock()->instant() - before, 300) << "the clock ran on from its own time";
  EXPECT_NE(root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log")
                .find("Reset Server time called due to user Auth failed. RemoteLogin User: alice Profile: alice"),
            std::string::npos);
  alice.reset();
  stopClients();
}

TEST_F(BrowserMonitorTest, EachActiveBrowserLooksAtTheLogsAndTheListIsQueuedWhenTheyChanged) {
  // B1 watches this computer, X another; B2 is inactive.
  browsers("alice_browser", Value::makeArray({Value::makeArray(
                                {entry("B1", "M1alice", 0), entry("X", "M2alice", 0), entry("B2", "M1alice", 300)})}));
  std::mutex mu;
  std::vector<std::string> looked;
  int queued = 0;
  std::atomic<bool> changed{false};
  // Records the profile it is asked about, which is the client's own even for X, whose stage names
  // another computer. The answer comes from changed, an atomic that the test flips while the
  // monitor runs.
  logsChanged_ = [&](const std::string& profile) {
    std::lock_guard lock(mu);
    looked.push_back(profile);
    return changed.load();
  };
  queueLogList_ = [&](ConnectedChannels& c) {
    std::lock_guard lock(mu);
    // The client is passed to the callback itself; checking its profile makes sure the list is
    // queued for the client whose logs changed.
    if (c.profileName() == "alice") ++queued;
  };
  auto looks = [&] {
    std::lock_guard lock(mu);
    return looked.size();
  };
  auto alice = client("alice", "alice");
  alice->start();
  // One round: one look per active browser, nothing queued while nothing changed.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return looks() >= 2; }, 60s, 700ms));
  {
    std::lock_guard lock(mu);
    // The comparison is exact, so a look made on behalf of the inactive B2 would appear as a third
    // entry.
    EXPECT_EQ(looked, (std::vector<std::string>{"alice", "alice"}));
    EXPECT_EQ(queued, 0);
  }
  changed = true;
  EXPECT_TRUE(runClockUntil(clock_, [&] {
    std::lock_guard lock(mu);
    return queued >= 2;
  }, 60s, 700ms));
  alice.reset();
  stopClients();
}

// Each round with an active browser writes the server copy out: a log list
// queued by the round is on the server when the round ends, not held back
// until the next change.
TEST_F(BrowserMonitorTest, EachActiveBrowsersRoundWritesTheQueuedLogListOut) {
  // B1 watches this computer, X another.
  browsers("alice_browser", Value::makeArray({Value::makeArray({entry("B1", "M1alice", 0), entry("X", "M2alice", 0)})}));
  OperationQueue pushes("pushes");
  RealAccounts accounts;
  auto store = std::make_shared<remote::persistentStorageReadWrite>(withMounts(remote::persistentStorageReadWrite::Services{
      &clock_, &accounts, std::make_shared<FakeFacts>(), std::make_shared<RecordingTargets>(),
      std::make_shared<FakeProfileAccounts>(), nullptr, &pushes}));
  // Has to be in place before client() below, which hands it to the client; the client's server
  // copy comes from this store.
  settingsStore_ = [store] { return store; };
  std::atomic<int> rounds{0};
  // Answers yes at every look, so each look of an active browser queues one log list, and the
  // number of looks is the number of lists to expect on the server.
  logsChanged_ = [&](const std::string&) {
    ++rounds;
    return true;
  };
  queueLogList_ = [](ConnectedChannels& c) {
    // A client without a server copy gives null here and queues nothing. The entry goes to the
    // copy only; sending it is left to the end of the round.
    if (auto copies = c.serverCopies()) copies->enqueue({"Log", urlEncode::encodePerRequirement("<item n=\"1\"/>")});
  };
  auto alice = client("alice", "alice");
  alice->start();
  // Two rounds of the list: B1's and X's looks in each.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return rounds.load() >= 4; }, 60s, 700ms));
  // Time stands still: the round under way ends, and no other starts.
  ASSERT_TRUE(eventually([&] { return alice->serverCopies()->pendingEntries() == 0; }))
      << alice->serverCopies()->pendingEntries() << " entries left\n"
      << root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log");
  // No pending entries means that they were handed to the push queue, not that they arrived. The
  // queue must be drained before the stub's requests are counted.
  pushes.waitUntilAllOperationsAreFinished();
  std::size_t logPushes = 0;
  for (const Value& r : stub_->requestsTo("/push")) {
    auto fields = recordedBodyFields(r.stringFor("body"));
    // The log list is stored under account plus machine id, "aliceM1_log", without the profile,
    // and ps=1 marks the stored-document form. Other pushes of the round are passed over.
    if (fields["ps"] == "1" && fields["cname"] == "aliceM1_log") ++logPushes;
  }
  // Four looks queued four lists, so at least four must have been sent; fewer would mean that a
  // round kept some back.
  EXPECT_GE(logPushes, 4u);
  alice.reset();
  stopClients();
}

TEST_F(BrowserMonitorTest, StoppingTheClientEndsAPendingBrowserListPollInsteadOfWaitingOutTheServersHold) {
  auto alice = client("alice", "alice");
  alice->start();
  // The first poll is left to finish normally, so the delayed replies set up next apply to a
  // client that is already in its polling rhythm.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return !sentOn("alice_browser").empty(); }, 60s, 700ms));
  // The server now holds the next polls for a minute.
  const Value held = Value::makeDictionary({{"body", R"({"type":"noop"})"}, {"delay", 60}});
  stub_->scriptPrefix("POST", "/sub", Value::makeArray({held, held}));
  ASSERT_TRUE(runClockUntil(clock_, [&] { return sentOn("alice_browser").size() >= 2; }, 60s, 700ms));
  // This is real time, not the test's clock: it lets the client settle into waiting for the held
  // reply, so that the stop below meets a request under way.
  std::this_thread::sleep_for(200ms);
  // After clients_ is cleared the local alice is the test's last reference. The stop has to go
  // through it before it is reset, and from then on only the weak pointer can tell when the
  // monitor round lets go.
  const std::weak_ptr<ConnectedChannels> weak = alice;
  clients_.clear();
  // The server's hold passes in real time, so the stop is timed with the steady clock. Virtual
  // time could not tell a cancelled poll from one that waited 60 s.
  const auto asked = std::chrono::steady_clock::now();
  alice->setStopOperation(true);
  alice.reset();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }, 30s));
  // Well inside the server's hold, however busy the machine is.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
}

TEST_F(BrowserMonitorTest, TheStopItemReplacesEveryProgressChannelsPendingLines) {
  browsers("alice_browser", Value::makeArray({Value::makeArray({entry("B1", "M1alice", 0), entry("B2", "M1alice", 0)})}));
  auto alice = client("alice", "alice");
  alice->start();
  // Two browsers with three channels each: progress, req and websock.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return alice->channelOperations().size() == 6; }, 60s, 700ms));
  // The stop function works on the registry's view of a client, so the pointer is converted to the
  // base type first; both still share the same client.
  std::shared_ptr<RegistryChannel> registered = alice;
  // Lines queued while the channels wait, then the daemon refuses the run.
  alice->appendProgressItem("<item desc=\"a\"/>");
  alice->appendProgressItem("<item desc=\"b\"/>");
  stopProgressChannel(registered, "Backup", "1", "alice");
  int progress = 0;
  for (const auto& op : alice->channelOperations()) {
    // The cast picks the progress channels out of the six; the req and websock channels give null
    // and are skipped.
    auto channel = std::dynamic_pointer_cast<remote::ProgressChannel>(op);
    if (!channel) continue;
    ++progress;
    const auto pending = channel->pending();
    // A line may already have left with the channel's pass; what waits is the stop item alone.
    ASSERT_LE(pending.size(), 1u);
    if (!pending.empty()) {
      EXPECT_NE(pending[0].find("desc=\"?stop\""), std::string::npos);
    }
  }
  // Guards the loop against passing on nothing: both browsers' progress channels must have been
  // seen.
  EXPECT_EQ(progress, 2);
}

TEST_F(BrowserMonitorTest, SwitchingRemoteManagementOffStopsTheBrowsersChannelsAndTheAliveTime) {
  browsers("alice_browser", Value::makeArray({Value::makeArray({entry("B1", "M1alice", 0)})}));
  auto alice = client("alice", "alice");
  alice->start();
  ASSERT_TRUE(runClockUntil(clock_, [&] { return alice->channelOperations().size() == 3; }, 60s, 700ms));
  // Keeps the three channels alive beyond the client's own list, which is empty once remote
  // management is off, so that their end can still be watched.
  const auto channels = alice->channelOperations();
  alice->enableRemoteManage(false);
  EXPECT_TRUE(alice->channelOperations().empty());
  EXPECT_TRUE(alice->connectedBrowsersList().empty());
  EXPECT_FALSE(alice->timeMacActive());
  for (const auto& channel : channels) {
    // The stop flag is set by the time enableRemoteManage() returns, while the channel finishes in
    // its own time; so one is checked at once and the other awaited.
    EXPECT_TRUE(channel->stopOperation());
    EXPECT_TRUE(eventually([&] { return channel->isFinished(); }, 20s)) << channel->channelName();
  }
}

// --- The accounts' propagation channels ---

class FixedRunState final : public remote::RunStateSource {
 public:
  explicit FixedRunState(DaemonRunState* state) : state_(state) {}
  DaemonRunState* runState() override { return state_; }
  DaemonRunState* state_;
};

class Received final : public remote::PropagationDataReceiver {
 public:
  void parsePropagationData(const std::string& text, const std::string& user,
                            const std::vector<std::string>& profiles) override {
    std::lock_guard lock(mu_);
    // Only the number of profiles is kept: text for alice with two running profiles becomes
    // "alice:<item a=\"1\"/>:2".
    got_.push_back(user + ":" + text + ":" + std::to_string(profiles.size()));
  }
  std::vector<std::string> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

class PropagationTest : public BrowserChannelsTest {
 protected:
  // The caller owns the result and has to let it go before the fixture ends, since it holds plain
  // pointers to clock_ and registry_. A local unique_ptr in the test does that.
  std::unique_ptr<RemoteAccess> make() {
    RemoteAccess::Services s{&clock_, std::make_shared<FixedRunState>(&runState_), &registry_,
                             root_.at("/var/lib/tarsel/RemoteLoginCount.plist")};
    s.propagation = received_;
    return std::make_unique<RemoteAccess>(std::move(s));
  }
  // The client is added but not started. It is there to count as one of the account's clients,
  // which decides how many profiles receive the data and whether the propagation channel may stop.
  std::shared_ptr<ConnectedChannels> clientFor(RemoteAccess& remote, const std::string& user,
                                               const std::string& profile) {
    ClientParams p;
    p.userName = user;
    p.profileName = profile;
    p.server = "127.0.0.1";
    p.serverTime = urlEncode::encryptServerTime(kServerSeconds);
    ConnectedChannels::Services s;
    s.clock = &clock_;
    // Uses the loop of the RemoteAccess it joins, not the fixture's own, so the client depends on
    // that object's life.
    s.loop = &remote.runLoop();
    s.monitors = &monitors_;
    auto client = std::make_shared<ConnectedChannels>(std::move(s), std::move(p));
    remote.addClient(client);
    return client;
  }
  void start(RemoteAccess& remote, const std::string& user, const std::string& browser) {
    remote.startPropagationChannel(user, user, "127.0.0.1", std::to_string(stub_->port()), "M1", browser,
                                   urlEncode::encryptServerTime(kServerSeconds));
  }

  DaemonRunState runState_;
  UserDS registry_{UserDS::Services{}};
  NoMonitors monitors_;
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

TEST_F(PropagationTest, AnAccountGetsOneChannelKeptWhileTwoOfItsClientsRemain) {
  auto remote = make();
  auto first = clientFor(*remote, "alice", "alice");
  auto second = clientFor(*remote, "alice", "alice2");
  // Both replies carry the same number and text, so the second is a repeat that must not be handed
  // on again.
  stub_->control("POST", "/remote/script",
                 Value::makeDictionary({{"cname", "alice_prop"},
                                        {"replies", Value::makeArray({data(9, "<item a=\"1\"/>"),
                                                                      data(9, "<item a=\"1\"/>")})}})
                     .toJson());
  start(*remote, "alice", "B1");
  start(*remote, "alice", "B2");  // a second browser of the account
  ASSERT_EQ(remote->propagationChannels().size(), 1u);
  EXPECT_EQ(registry_.userPropagation(), std::vector<std::string>{"alice"});
  // Waiting for a third request makes sure the repeated reply has been received; checking after
  // the first would show one delivery whatever happened to the second.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return !received_->got().empty() && sentOn("alice_prop").size() >= 3; },
                            60s, 700ms));
  // Handed on once, for both running profiles of the account.
  EXPECT_EQ(received_->got(), std::vector<std::string>{"alice:<item a=\"1\"/>:2"});
  // Its own clock: from the server time it was given, in 10 s steps of virtual time.
  const std::int64_t firstTick = remote::decodeServerTime(sentOn("alice_prop")[0].field("st"));
  EXPECT_GE(firstTick, kServerSeconds);
  // Steps of 10 s from the start: 1700000020 would pass, 1700000015 would not.
  EXPECT_EQ((firstTick - kServerSeconds) % 10, 0);
  // Encrypting the decoded time again gives the same text, so the decoded value stands for exactly
  // what was sent.
  EXPECT_EQ(sentOn("alice_prop")[0].field("st"), urlEncode::encryptServerTime(firstTick));

  // Asks for a stop while alice and alice2 are both registered, so nothing is stopped and the
  // account stays in the registry's list.
  remote->stopPropagationChannelforUser("alice", "alice");
  // This copy also keeps the channel object alive after the RemoteAccess drops it, for the checks
  // on its end and on its clock further down.
  auto channel = remote->propagationChannels();
  ASSERT_EQ(channel.size(), 1u) << "two clients of the account remain";
  EXPECT_EQ(registry_.userPropagation(), std::vector<std::string>{"alice"});

  // With alice2 taken out of the registry one client of the account is left, and the same stop
  // request now goes through.
  registry_.removeConnChannelsforProfile("alice2");
  remote->stopPropagationChannelforUser("alice", "alice");
  EXPECT_TRUE(remote->propagationChannels().empty());
  EXPECT_TRUE(registry_.userPropagation().empty());
  ASSERT_TRUE(eventually([&] { return channel[0]->isFinished(); }, 20s));
  EXPECT_FALSE(channel[0]->clockRunning()) << "the clock ends with its channel";

  // Started again later: a channel (and clock) of its own.
  start(*remote, "alice", "B3");
  ASSERT_EQ(remote->propagationChannels().size(), 1u);
  // The old channel is still held in the copy, so its address cannot be reused and unequal
  // pointers really mean a new object.
  EXPECT_NE(remote->propagationChannels()[0], channel[0]);
  // Stopping every channel of the account takes the propagation channel too.
  remote->stopConnectedChannelForUser("alice");
  EXPECT_TRUE(remote->propagationChannels().empty());
  EXPECT_TRUE(registry_.userPropagation().empty());
  (void)first;
  (void)second;
}

}  // namespace
}  // namespace tarsel::test
