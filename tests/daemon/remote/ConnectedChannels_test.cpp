/*
 * Runs remote clients against a stub HTTP server, a virtual clock and recorders for what they tell
 * the rest of the daemon. A test starts the stub first, since the parameters take their port from
 * it, then builds a client, acts on it and reads the result back from the stub's state, its
 * recorded requests or the fixture's lists. Client jobs run on a work queue and timers on a loop
 * tied to the virtual clock, so results of queued work are awaited and time passes just when a
 * test moves it. The lists filled by callbacks share one mutex.
 */
#include "daemon/remote/channels/ConnectedChannels.h"

#include <mutex>

#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/RemoteAccess.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;
using remote::ClientParams;
using remote::ConnectedChannels;

// What the client would send to the monitors (the socket's side is the
// daemon core's, tested there).
class SentMessages final : public MonitorMessageService {
 public:
  // An absent profile is recorded as "", so a test cannot tell it from an empty one.
  void toMonitors(const Value& message, long tag, const std::optional<std::string>& profile) override {
    std::lock_guard lock(mu_);
    sent_.push_back({message, tag, profile.value_or("")});
  }
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
  struct Sent {
    Value message;
    long tag;
    std::string profile;
  };
  // Hands out a copy made under the lock, so a test can look through it while a client's job is
  // still adding messages.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

class ConnectedChannelsTest : public HttpTest {
 protected:
  // The loop takes its time from the virtual clock: a timer on it falls due when a test moves that
  // clock, not as real time passes.
  ConnectedChannelsTest() : loop_("remote", &clock_) {}

  // Account and profile share one name here; a test that must tell them apart changes profileName
  // afterwards. The stub must already run, as its port is read now. With disable set the client
  // starts out switched off.
  ClientParams paramsFor(const std::string& user, const std::string& nickname, bool disable = false) {
    ClientParams p;
    p.userName = user;
    p.profileName = user;
    p.server = "127.0.0.1";
    p.port = std::to_string(stub_->port());
    p.machineId = "M1";
    p.machineName = "box";
    p.nickname = nickname;
    p.disableState = disable;
    // A fixed server time makes results exact: while the virtual clock stands still, whatever the
    // client derives from it still reads 1700000000.
    p.serverTime = urlEncode::encryptServerTime(std::int64_t{1700000000});
    return p;
  }
  // Builds a client on the fixture's services and keeps it in made_, so that it lives until the
  // destructor has stopped it. The hook `more` runs after the defaults are set, so a test can add
  // services or replace any of these.
  std::shared_ptr<ConnectedChannels> client(
      ClientParams p, std::function<std::shared_ptr<const remote::persistentStorageReadWrite>()> store = nullptr,
      const std::function<void(ConnectedChannels::Services&)>& more = {}) {
    ConnectedChannels::Services s;
    s.settingsStore = std::move(store);
    s.clock = &clock_;
    s.loop = &loop_.runLoop();
    s.monitors = &monitors_;
    s.holdForMonitor = [this](const std::string& profile, const Value& message) {
      std::lock_guard lock(mu_);
      held_.emplace_back(profile, message);
    };
    s.registered = [this](const std::string& user, const std::string& profile) {
      std::lock_guard lock(mu_);
      registered_.push_back(user + "/" + profile);
    };
    s.work = &work_;
    // The path is resolved under the temporary root, so the file a test writes with root_ is the
    // one the client finds.
    s.lastBackupStatusPath = [this](const std::string& user) {
      return root_.at("/var/lib/tarsel/users/" + user + "/LastBackupStatus.txt");
    };
    if (more) more(s);
    auto made = std::make_shared<ConnectedChannels>(std::move(s), std::move(p));
    made_.push_back(made);
    return made;
  }
  ~ConnectedChannelsTest() override {
    // Their queued work ends before the queue goes.
    for (auto& c : made_) c->setStopOperation(true);
    work_.waitUntilAllOperationsAreFinished();
  }
  // Takes a new snapshot on each call; a Value kept from before an action does not show what the
  // action did.
  Value remoteState() const {
    auto parsed = Value::fromJson(stub_->control("GET", "/remote/state", ""));
    return parsed ? *parsed : Value();
  }
  // Puts a document on the server as if it had been pushed earlier. The content is encoded as on
  // the wire, because the client decodes what it fetches.
  void storeDocument(const std::string& cname, const std::string& xml) const {
    stub_->control("POST", "/remote/store",
                   Value::makeDictionary({{"cname", cname}, {"content", urlEncode::encodePerRequirement(xml)}}).toJson());
  }

  // The queues of one channel's pushes and the stored documents.
  std::size_t queued(const std::string& cname) const {
    // The snapshot needs a name of its own: `queue` points into it and is used after the lookup. A
    // missing queue counts as 0, so this can be polled before the first push.
    const Value state = remoteState();
    const Value* queue = state.get("queues") ? state.get("queues")->get(cname) : nullptr;
    return queue ? queue->size() : 0u;
  }

  // The order of the members matters: the loop is built with the clock's address, and as
  // destruction runs backwards, the clients in made_ go before the work queue, the loop and the
  // clock they point to.
  VirtualClock clock_;
  DispatchQueue loop_;
  OperationQueue work_{"work"};
  std::vector<std::shared_ptr<ConnectedChannels>> made_;
  SentMessages monitors_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Value>> held_;
  std::vector<std::string> registered_;
};

TEST_F(ConnectedChannelsTest, TheAccountStatusReachesTheProfilesMonitorOnlyWhenTheServerHasOne) {
  startStub();
  storeDocument("aliceM1alice_accstatus", "<item disable=\"1\" block=\"0\"/>");
  storeDocument("carolM1carol_accstatus", "<item disable=\"0\" block=\"1\" hiddenFlag=\"1\"/>");
  storeDocument("daveM1dave_accstatus", "garbage");
  storeDocument("erinM1erin_accstatus", "<item block=\"1\"/>");
  // `on` is what checkAccStatus must report, and `sent` the pair the monitor must be told, or
  // nothing. For alice, disable="1" block="0" gives on false and the pair (true, false); for
  // carol, disable="0" block="1" gives on true and (false, true).
  struct Case {
    std::string user;
    bool on;
    std::optional<std::pair<bool, bool>> sent;  // disable, block
  };
  const Case cases[] = {
      {"alice", false, std::make_pair(true, false)},
      {"bob", true, std::nullopt},  // "noop": on, nothing to pass on
      {"carol", true, std::make_pair(false, true)},
      // A document without the switch is no status: nothing switches off.
      {"dave", false, std::nullopt},
      {"erin", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The recorder collects over all the cases, so each case compares with the count before it.
    const std::size_t before = monitors_.sent().size();
    auto channel = client(paramsFor(c.user, c.user));
    const auto status = channel->checkAccStatus();
    EXPECT_EQ(status.on, c.on) << c.user;
    // Read without waiting: the message has to be out by the time checkAccStatus returns.
    const auto sent = monitors_.sent();
    if (!c.sent) {
      EXPECT_EQ(sent.size(), before) << c.user;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.user;
    EXPECT_EQ(sent.back().profile, c.user);
    EXPECT_EQ(sent.back().tag, 1);
    EXPECT_EQ(sent.back().message, remote::startStopMessage(c.user, c.sent->first, c.sent->second));
    const Value* data = sent.back().message.get("data");
    EXPECT_EQ(data->stringFor("ChannelType"), "StartStop");
    EXPECT_EQ(data->get("disable")->boolean(), c.sent->first);
    EXPECT_EQ(data->get("block")->boolean(), c.sent->second);
    // The same notice is also kept for a monitor that connects later, under the profile's name.
    // The lock is needed because the callback fills the list.
    std::lock_guard lock(mu_);
    ASSERT_FALSE(held_.empty());
    EXPECT_EQ(held_.back().first, c.user);
  }
  // The subscription: the stored-document form on the account's channel.
  auto subs = stub_->requestsTo("/sub");
  // The assertion guards the index below. The cases ran in order, so the first subscription is
  // alice's.
  ASSERT_FALSE(subs.empty());
  // rfind from position 0 is a test of the beginning: the body must start with this text, and what
  // follows "st=" is left open.
  EXPECT_EQ(subs[0].stringFor("body").rfind("?cname=aliceM1alice_accstatus&seq=1&ps=1&st=", 0), 0u)
      << subs[0].stringFor("body");
}

TEST_F(ConnectedChannelsTest, StartRegistersTheComputerWithTheNicknameWholeUnlessSwitchedOff) {
  startStub();
  // The nickname holds the very characters that separate form fields. Sent unencoded, "x&st=1"
  // would arrive as the nickname "x" and a second "st" field.
  auto bob = client(paramsFor("bob", "x&st=1"));
  auto alice = client(paramsFor("alice", "alice's box", /*disable=*/true));
  bob->start();
  alice->start();
  EXPECT_TRUE(bob->isRemoteAccessStarted());
  // The copy is needed: the snapshot is a temporary and the pointer into it would dangle after
  // this statement.
  const Value regs = *remoteState().get("registrations");
  ASSERT_TRUE(regs.get("bob"));
  EXPECT_FALSE(regs.get("alice")) << "switched off: no registration";
  const Value& fields = regs.get("bob")->at(0);
  EXPECT_EQ(fields.stringFor("nname"), "x&st=1");
  EXPECT_EQ(fields.stringFor("aname"), "bob");
  EXPECT_EQ(fields.stringFor("pname"), "bob");
  EXPECT_EQ(fields.stringFor("mid"), "M1");
  // The clock has not moved since the client was built, so the registration carries the server
  // time it was given.
  EXPECT_EQ(fields.stringFor("st"), urlEncode::encryptServerTime(std::int64_t{1700000000}));
  EXPECT_EQ(fields.stringFor("type"), "mac");
  {
    // The scope frees the mutex before carol starts, because the registered callback takes the
    // same one.
    std::lock_guard lock(mu_);
    EXPECT_EQ(registered_, std::vector<std::string>{"bob/bob"});
  }
  // A registration the server refuses keeps the removed-computer record.
  stub_->control("POST", "/remote/script", R"({"cname":"carol","replies":[{"870a8a4e":"4001"}]})");
  auto carol = client(paramsFor("carol", "carol's box"));
  carol->start();
  EXPECT_FALSE(remoteState().get("registrations")->get("carol"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(registered_, std::vector<std::string>{"bob/bob"}) << "a refused registration is no registration";
}

TEST_F(ConnectedChannelsTest, WithoutAServerTimeTheClientStaysIdle) {
  startStub();
  ClientParams p = paramsFor("bob", "nick");
  // The client is given no server time at all, which differs from having one that is old.
  p.serverTime.reset();
  auto bob = client(p);
  bob->start();
  EXPECT_FALSE(bob->isRemoteAccessStarted());
  EXPECT_EQ(bob->encodedServerTime(), "");
  // A client built with a server time holds one timer from its construction on; without one there
  // is no clock to keep going.
  EXPECT_EQ(loop_.runLoop().timerCount(), 0u);
  // Staying idle includes the network: neither a registration nor a subscription may go out.
  EXPECT_TRUE(stub_->requests().array().empty());
  EXPECT_NE(root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log").find("Remote access not started as ST not available."),
            std::string::npos);
}

// A client that never started asks its layer to rebuild it when the network
// returns, but never once it is stopped: the layer may be gone by then.
TEST_F(ConnectedChannelsTest, AStoppedClientNeverAsksForARebuild) {
  startStub();
  struct Case {
    const char* what;
    bool stopped;
    int rebuilds;
  };
  const Case cases[] = {{"idle", false, 1}, {"stopped", true, 0}};
  for (const Case& c : cases) {
    ClientParams p = paramsFor("bob", "nick");
    p.serverTime.reset();
    // Built by hand with few services: neither a work queue nor the registered callback is set, so
    // the calls below have to get by without them.
    ConnectedChannels::Services s;
    s.clock = &clock_;
    s.loop = &loop_.runLoop();
    s.monitors = &monitors_;
    // Declared before the client, so that it is still there when the client, whose callback refers
    // to it, is destroyed.
    int rebuilds = 0;
    s.restart = [&rebuilds](const std::string&, const std::string&) { ++rebuilds; };
    auto bob = std::make_shared<ConnectedChannels>(std::move(s), std::move(p));
    bob->start();
    if (c.stopped) bob->setStopOperation(true);
    // One loss and one return of the network. For the pair, the idle client must ask exactly once
    // and the stopped one not at all.
    bob->networkReachability(false);
    bob->networkReachability(true);
    EXPECT_EQ(rebuilds, c.rebuilds) << c.what;
  }
}

// The computer was renamed: the administrator's channel posts
// "reregisterForAccountDashboard", and the started client registers again
// under the name the computer has now.
TEST_F(ConnectedChannelsTest, ARenamedComputerRegistersAgainUnderItsNewName) {
  startStub();
  NotificationCenter center;
  // The client may ask for the name from a job on the work queue while the test changes it, hence
  // the lock.
  std::mutex nameMu;
  std::string name = "box";
  // The services refer to locals of this test, yet made_ keeps the client beyond its end. The stop
  // and the drain further down therefore come while those locals still exist.
  auto bob = client(paramsFor("bob", "nick"), nullptr, [&](ConnectedChannels::Services& s) {
    s.notifications = &center;
    s.currentMachineName = [&] {
      std::lock_guard lock(nameMu);
      return name;
    };
  });
  // The host names of bob's registrations in the order the server took them. Before the first one
  // the list is empty, so the lambda can be polled.
  auto hnames = [&] {
    std::vector<std::string> out;
    const Value state = remoteState();
    const Value* regs = state.get("registrations");
    if (const Value* list = regs ? regs->get("bob") : nullptr)
      for (const Value& r : list->array()) out.push_back(r.stringFor("hname"));
    return out;
  };
  bob->start();
  ASSERT_TRUE(eventually([&] { return hnames().size() == 1; }, 20s));
  {
    std::lock_guard lock(nameMu);
    name = "renamed";
  }
  center.post("reregisterForAccountDashboard", Value());
  // The post only sets the registration going, so the second one is awaited rather than read at
  // once.
  ASSERT_TRUE(eventually([&] { return hnames().size() == 2; }, 20s));
  EXPECT_EQ(hnames(), (std::vector<std::string>{"box", "renamed"}));
  EXPECT_EQ(bob->machineName(), "renamed");
  // Stopped, it hears no more.
  bob->setStopOperation(true);
  // Draining first lets work from before the stop finish, so it cannot be mistaken for an answer
  // to the next post.
  work_.waitUntilAllOperationsAreFinished();
  center.post("reregisterForAccountDashboard", Value());
  // Draining again gives a registration wrongly queued by the post its chance to arrive; the count
  // of 2 would mean little without it.
  work_.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(hnames().size(), 2u);
}

// The counts trace the rule: the same nickname gives 0, a new one 1, switching on what is on still
// 1, switching off and renaming while off still 1, and switching on again 2.
TEST_F(ConnectedChannelsTest, NicknameAndSwitchChangesRegisterOnlyWhenSomethingChanged) {
  startStub();
  auto bob = client(paramsFor("bob", "nick"));
  auto registrations = [&] {
    const Value state = remoteState();
    const Value* regs = state.get("registrations");
    const Value* list = regs ? regs->get("bob") : nullptr;
    return list ? list->size() : 0u;
  };
  // An unchanged nickname sends nothing even though this client has never registered: the
  // comparison is with the nickname it was built with.
  bob->settingsChanged("nick");
  EXPECT_EQ(registrations(), 0u);
  bob->settingsChanged("new name");
  EXPECT_EQ(registrations(), 1u);
  bob->enableRemoteManage(true);  // already on
  EXPECT_EQ(registrations(), 1u);
  bob->enableRemoteManage(false);
  EXPECT_TRUE(bob->disableState());
  bob->settingsChanged("third");  // switched off: nothing, the nickname not even taken
  EXPECT_EQ(registrations(), 1u);
  bob->enableRemoteManage(true);
  EXPECT_EQ(registrations(), 2u);
  const Value state = remoteState();
  // The second registration carries "new name", which shows that "third", set while switched off,
  // was not remembered.
  EXPECT_EQ(state.get("registrations")->get("bob")->at(1).stringFor("nname"), "new name");
}

TEST_F(ConnectedChannelsTest, SwitchingOnSendsTheCompleteCopyOfTheProfilesDocuments) {
  startStub();
  ::chmod(root_.path().c_str(), 0755);
  root_.addUser("alice", 1000, 1000);
  ::chown(root_.at("home/alice").c_str(), 1000, 1000);
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  OperationQueue pushes("pushes");
  // One push at a time keeps the requests in the order they were queued, which the exact list
  // below depends on.
  pushes.setMaxConcurrentOperationCount(1);
  RealAccounts accounts;
  auto store = std::make_shared<remote::persistentStorageReadWrite>(withMounts(remote::persistentStorageReadWrite::Services{
      &clock_, &accounts, std::make_shared<FakeFacts>(), std::make_shared<RecordingTargets>(),
      std::make_shared<FakeProfileAccounts>(), nullptr, &pushes}));
  // Starts switched off, so that enabling it is a change; enabling a client that is already on
  // does nothing. Account and profile differ here so that both show in the channel names, as in
  // "acctM1alice_sch".
  ClientParams p = paramsFor("acct", "nick", /*disable=*/true);
  p.profileName = "alice";
  auto alice = client(p, [store] { return store; });
  const auto channels = [&] {
    std::vector<std::string> out;
    for (const Value& r : stub_->requestsTo("/push")) {
      auto fields = recordedBodyFields(r.stringFor("body"));
      // Only pushes with ps=1 count, the mark that the subscription to a stored document carries
      // too.
      if (fields["ps"] == "1") out.push_back(fields["cname"]);
    }
    return out;
  };
  alice->enableRemoteManage(true);
  // The documents go out on the store's own queue, not on the fixture's work queue, so this is the
  // one to wait for.
  pushes.waitUntilAllOperationsAreFinished();
  // Her online set is empty, so left out.
  EXPECT_EQ(channels(), (std::vector<std::string>{"acctM1alice_archivecleanup", "acctM1alice_sch", "acctM1alice_setting"}))
      << root_.readFile("var/lib/tarsel/logs/RemoteTrace.log");

  // Without a settings store the copy is traced as skipped.
  ClientParams q = paramsFor("acct", "nick", /*disable=*/true);
  q.profileName = "alice";
  client(q)->enableRemoteManage(true);
  pushes.waitUntilAllOperationsAreFinished();
  // Still the three pushes of the first client: the second one added none.
  EXPECT_EQ(channels().size(), 3u);
  EXPECT_NE(root_.readFile("var/lib/tarsel/logs/RemoteTrace.log").find("Skipped: the server copies (no settings store)"),
            std::string::npos);
}

TEST_F(ConnectedChannelsTest, StoppingEndsTheClock) {
  startStub();
  auto bob = client(paramsFor("bob", "nick"));
  // The timer is there from construction, without start having been called.
  EXPECT_EQ(loop_.runLoop().timerCount(), 1u);
  bob->setStopOperation(true);
  EXPECT_TRUE(bob->stopOperation());
  EXPECT_EQ(loop_.runLoop().timerCount(), 0u);
}

// The browser monitor switches the alive time on: one push every 25 s of the
// clock while on; switched off, the loop ends after its current wait.
TEST_F(ConnectedChannelsTest, TheAliveTimeIsPushedEvery25SecondsOnlyWhileSwitchedOn) {
  startStub();
  auto bob = client(paramsFor("bob", "nick"));
  const std::string cname = remote::channelName("bob", "M1", "bob", "_sysalive");
  bob->writeActiveTimeInServer();  // off: returns at once
  EXPECT_EQ(queued(cname), 0u);

  // The pushes are measured from here: they are due at 0, 25 and 50 s.
  const auto started = clock_.now();
  bob->setTimeMacActive(true);
  bob->setTimeMacActive(true);  // one loop, not two
  // The first push is a job of its own: it is awaited before the clock moves,
  // so it carries the server time of the switch-on.
  ASSERT_TRUE(eventually([&] { return queued(cname) >= 1; }, 20s));
  ASSERT_TRUE(runClockUntil(clock_, [&] { return queued(cname) >= 3; }));
  // Also shows that the second switch-on started no second loop: two loops would have pushed twice
  // at 0 s and twice at 25 s, reaching three pushes too early.
  EXPECT_GE(clock_.now() - started, 50s);
  const Value state = remoteState();
  const Value& first = state.get("queues")->get(cname)->at(0);
  EXPECT_EQ(urlEncode::decodePerRequirement(first.stringFor("content")), R"(<item alivetime="1700000000"/>)");

  bob->setTimeMacActive(false);
  const std::size_t pushed = queued(cname);
  // Runs on from about 50 s to 200 s, long enough for some six further pushes had the loop gone
  // on.
  ASSERT_TRUE(runClockUntil(clock_, [&] { return clock_.now() - started >= 200s; }));
  EXPECT_EQ(queued(cname), pushed) << "pushes went on after switching off";
  // Switched on again, it pushes again; a stop ends it.
  bob->setTimeMacActive(true);
  ASSERT_TRUE(runClockUntil(clock_, [&] { return queued(cname) > pushed; }));
  bob->setStopOperation(true);
  work_.waitUntilAllOperationsAreFinished();
}

// Every switched-on profile pushes its alive time, yet none holds a slot of
// the layer's work queue between pushes: with more profiles switched on than
// the queue is wide, other work still runs at once.
TEST_F(ConnectedChannelsTest, FortySwitchedOnProfilesDoNotStarveOtherWork) {
  startStub();
  work_.setMaxConcurrentOperationCount(remote::RemoteAccess::kWorkWidth);
  std::vector<std::shared_ptr<ConnectedChannels>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(client(paramsFor("user" + std::to_string(i), "nick")));
  // Counted before switching on, so the timers of the server clocks can be told from those of the
  // alive pushes.
  const std::size_t clockTimers = loop_.runLoop().timerCount();
  for (auto& c : clients) c->setTimeMacActive(true);
  // Each profile adds one timer at once. The wait between pushes is thus a timer on the loop and
  // not a job asleep in the work queue.
  EXPECT_EQ(loop_.runLoop().timerCount(), clockTimers + 40);
  std::atomic<bool> ran{false};
  // Queued behind forty first pushes. It can run soon only if each of those jobs ends after its
  // push.
  work_.addOperation([&] { ran = true; }, "other");
  EXPECT_TRUE(eventually([&] { return ran.load(); }, 20s)) << "other work waited behind the alive pushes";
  // Each profile pushed once at switching on, and once more a step later.
  const std::string last = remote::channelName("user39", "M1", "user39", "_sysalive");
  // The clock has not moved yet, so exactly one push is due; the next needs the clock to be
  // driven.
  ASSERT_TRUE(eventually([&] { return queued(last) == 1; }, 20s));
  ASSERT_TRUE(runClockUntil(clock_, [&] { return queued(last) >= 2; }));
  for (auto& c : clients) c->setTimeMacActive(false);
  // The alive timers are gone as soon as the profiles are switched off, without the clock moving
  // on.
  EXPECT_EQ(loop_.runLoop().timerCount(), clockTimers) << "only the server clocks' timers stay";
}

// A last backup status whose delivery failed is sent again (a stored
// document of the account's status channel); the file goes only once the
// server took it.
TEST_F(ConnectedChannelsTest, TheLastBackupStatusIsSentAgainAndItsFileGoesOnlyWhenTheServerTookIt) {
  startStub();
  struct Case {
    const char* user;
    // Carol's port "1" replaces the stub's, so her push does not reach the server and her file has
    // to stay.
    std::string port;  // "" the stub's
    bool delivered;
  };
  const Case cases[] = {{"bob", "", true}, {"carol", "1", false}};
  for (const Case& c : cases) {
    ClientParams p = paramsFor(c.user, "nick");
    if (!c.port.empty()) p.port = c.port;
    // The trailing underscore keeps the variable from hiding the fixture's client method.
    auto client_ = client(p);
    const std::string file = std::string("/var/lib/tarsel/users/") + c.user + "/LastBackupStatus.txt";
    root_.writeFile(file, "<item status=\"Failed\"/>");
    // The virtual clock does not advance by itself, so it is driven during the call; a wait inside
    // the call could not end otherwise.
    driven(clock_, [&] { client_->updateLastBackupStatusToServer(); });
    const Value stored = *remoteState().get("stored");
    const std::string cname = remote::channelName(c.user, "M1", c.user, "_bkpstatus");
    EXPECT_EQ(stored.contains(cname), c.delivered) << c.user;
    if (c.delivered) {
      EXPECT_EQ(urlEncode::decodePerRequirement(stored.stringFor(cname)), "<item status=\"Failed\"/>");
    }
    EXPECT_EQ(root_.exists(file), !c.delivered) << c.user;
  }

  // The server refusing the push (an error answer, then a dropped
  // connection): the file stays each time; the next attempt it takes sends it.
  auto dave = client(paramsFor("dave", "nick"));
  const std::string file = "/var/lib/tarsel/users/dave/LastBackupStatus.txt";
  const std::string cname = remote::channelName("dave", "M1", "dave", "_bkpstatus");
  root_.writeFile(file, "<item status=\"Failed\"/>");
  stub_->control("POST", "/remote/refuse",
                 Value::makeDictionary({{"cname", cname},
                                    {"replies", Value::makeArray({Value::makeDictionary({{"status", 503}}),
                                                              Value::makeDictionary({{"action", "drop"}})})}})
                     .toJson());
  // Each attempt meets one scripted refusal, first the 503 and then the dropped connection. An
  // attempt that retried by itself would use up both and deliver too early.
  for (int attempt = 0; attempt < 2; ++attempt) {
    driven(clock_, [&] { dave->updateLastBackupStatusToServer(); });
    EXPECT_TRUE(root_.exists(file)) << attempt;
  }
  driven(clock_, [&] { dave->updateLastBackupStatusToServer(); });
  EXPECT_FALSE(root_.exists(file));
  const Value state = remoteState();
  ASSERT_TRUE(state.get("refused")->get(cname));
  // Two refusals and a single accepted push: the three attempts sent the status three times in all
  // and delivered it once.
  EXPECT_EQ(state.get("refused")->get(cname)->size(), 2u);
  ASSERT_TRUE(state.get("pushed")->get(cname));
  ASSERT_EQ(state.get("pushed")->get(cname)->size(), 1u);
  EXPECT_EQ(urlEncode::decodePerRequirement(state.get("pushed")->get(cname)->at(0).asString()),
            "<item status=\"Failed\"/>");
}

}  // namespace
}  // namespace tarsel::test
