// The start-up pass, the reset and the login follow-up of remote management,
// against the stub server: the profiles' login details are real files in
// their homes, owned by their users.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/remote/propagation/AccountPropagation.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/propagation/PropagationPulls.h"
#include "daemon/remote/propagation/PropagationStampStore.h"
#include "daemon/remote/RemoteAccess.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "platform/RealAccounts.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/daemon/remote/websocket/StubTables.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"
#include "tests/support/GzipText.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::RemoteAccess;
using remote::RemoteProfile;

constexpr const char* kMachine = "MAC-1";

class Monitors final : public MonitorMessageService {
 public:
  void toMonitors(const Value& message, long, const std::optional<std::string>& profile) override {
    std::lock_guard lock(mu);
    sent.emplace_back(profile.value_or(""), message);
  }
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
  std::mutex mu;
  std::vector<std::pair<std::string, Value>> sent;
};

class Profiles final : public remote::RemoteProfileSource {
 public:
  std::vector<RemoteProfile> profiles() const override {
    if (onProfiles) onProfiles();
    return list;
  }
  std::optional<std::string> boundAccount(const std::string& profile) const override {
    auto it = bound.find(profile);
    return it == bound.end() ? std::nullopt : std::optional(it->second);
  }
  void holdForMonitor(const std::string& profile, const Value& message) override {
    std::lock_guard lock(mu);
    held[profile] = message;
  }
  bool hasScheduledJob(const std::string& user, const std::string& profile) const override {
    return scheduled.count(user + ": " + profile) > 0;
  }
  std::function<void()> onProfiles;  // called on the caller's thread first
  std::vector<RemoteProfile> list;
  std::map<std::string, std::string> bound;
  std::set<std::string> scheduled;
  std::mutex mu;
  std::map<std::string, Value> held;
};

class RunState final : public remote::RunStateSource {
 public:
  DaemonRunState* runState() override { return &state; }
  DaemonRunState state;
};

class RemoteStartUpTest : public HttpTest {
 protected:
  RemoteStartUpTest() {
    if (::getuid() != 0) return;
    // The profiles' users reach their homes inside the root.
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    startStub();
    // The key table: the remote-management server's port is the stub's.
    auto table = readPlistFile(sourceDir() + "/resources/Localizable.plist");
    Value keys = *table;
    keys.set("RemoteManageServerPort", Value(std::to_string(stub_->port())));
    const std::string path = root_.at("/etc/keys/Localizable.plist");
    fs::create_directories(fs::path(path).parent_path());
    (void)writePlistFile(path, keys);
    ::setenv("TARSEL_KEY_TABLE", path.c_str(), 1);
    resetKeyTableForTesting();
    root_.writeFile("/var/lib/tarsel/RootMachineInfo.plist", "");
    (void)writePlistFile(root_.at("/var/lib/tarsel/RootMachineInfo.plist"),
                         Value::makeDictionary({{"machineId", Value(kMachine)}}));
    machine_->hostName = "box";
  }
  ~RemoteStartUpTest() override {
    remote_.reset();
    ::unsetenv("TARSEL_KEY_TABLE");
    resetKeyTableForTesting();
  }
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root (the login details are read as their users)";
  }

  // A profile with login details for remote management naming `account`: a
  // personal account (no administrator) unless `extra`, whose members
  // replace the defaults, says otherwise.
  void addProfile(const std::string& name, uid_t uid, const std::string& account, const std::string& password,
                  bool boundToIt, const Value& extra = Value::makeDictionary()) {
    const std::string home = root_.at("/home/" + name);
    const std::string file = home + "/.local/share/tarsel/LastUserLoginDetails.plist";
    fs::create_directories(fs::path(file).parent_path());
    Value details = Value::makeDictionary({{"isVexlo", Value(true)},
                                           {"Username", Value(account)},
                                           {"Password", Value(MervoExtension::encryptedString(password))},
                                           {"Plan", Value("Personal")},
                                           {"remote_manage_server_https", Value("127.0.0.1")}});
    for (const auto& [key, value] : extra.dictionary()) details.set(key, value);
    ASSERT_TRUE(writePlistFile(file, details, PlistFormat::Xml, 0600).isOk());
    for (fs::path p = file; p.string().size() >= home.size(); p = p.parent_path())
      ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
    profiles_->list.push_back({name, home, uid, uid});
    accounts_->add(name, uid, home);
    if (boundToIt) profiles_->bound[name] = account;
  }
  RemoteAccess& remote() {
    if (!remote_) {
      RemoteAccess::Services s{&clock_, runState_, &registry_, root_.at("/var/lib/tarsel/RemoteLoginCount.plist")};
      s.profiles = profiles_;
      s.monitors = &monitors_;
      s.machine = machine_;
      s.accounts = accounts_;
      s.notifications = &center_;
      s.settingsStore = settingsStore_;
      s.adminPropagation = adminPropagation_;
      s.updateLoginDetails = updateLoginDetails_;
      s.webSocketParser = webSocketParser_;
      s.propagationPulls = propagationPulls_;
      remote_ = std::make_unique<RemoteAccess>(std::move(s));
      tablesOfRemote_ = remote_->tables();
    }
    return *remote_;
  }
  void storeStatus(const std::string& account, const std::string& profile, const std::string& xml) {
    stub_->control("POST", "/remote/store",
                   Value::makeDictionary({{"cname", Value(remote::channelName(account, kMachine, profile, "_accstatus"))},
                                          {"content", Value(urlEncode::encodePerRequirement(xml))}})
                       .toJson());
  }
  std::multiset<std::string> logins() const {
    std::multiset<std::string> out;
    for (const Value& r : stub_->requestsTo("/tarsel/viewjsp/RemoteLogin.jsp"))
      out.insert(r.get("form")->stringFor("uid") + " " + r.get("form")->stringFor("pwd"));
    return out;
  }
  Value registrations() const {
    auto parsed = Value::fromJson(stub_->control("GET", "/remote/state", ""));
    return parsed && parsed->get("registrations") ? *parsed->get("registrations") : Value::makeDictionary();
  }
  std::string trace() const { return root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log"); }
  // A table socket whose path ends with `pathEnd` got a request of this kind
  // for `table`.
  bool tableAsked(const std::string& pathEnd, const std::string& kind, const std::string& table) const {
    auto parsed = Value::fromJson(stub_->control("GET", "/ws/state", ""));
    const Value* sockets = parsed ? parsed->get("connections") : nullptr;
    for (std::size_t i = 0; sockets && i < sockets->size(); ++i) {
      const std::string path = sockets->at(i).stringFor("path");
      if (path.size() < pathEnd.size() || path.compare(path.size() - pathEnd.size(), pathEnd.size(), pathEnd) != 0)
        continue;
      const Value* frames = sockets->at(i).get("frames");
      for (std::size_t f = 0; frames && f < frames->size(); ++f)
        if (frames->at(f).stringFor("channeltype") == kind && frames->at(f).stringFor("table") == table) return true;
    }
    return false;
  }
  // How many long-poll requests with that verb (and channel, unless empty) reached the stub.
  std::size_t longPollsTo(const std::string& verb, const std::string& cname) const {
    std::size_t n = 0;
    for (const Value& r : stub_->requestsTo(verb))
      if (cname.empty() || recordedBodyFields(r.stringFor("body"))["cname"] == cname) ++n;
    return n;
  }
  // The stub holds the next long poll of channel `cname` unanswered far
  // beyond any request's own time-out.
  void holdLongPoll(const std::string& cname) {
    stub_->control("POST", "/remote/hold",
                   Value::makeDictionary({{"cname", Value(cname)}, {"seconds", 600}}).toJson());
  }

  VirtualClock clock_;
  std::shared_ptr<RunState> runState_ = std::make_shared<RunState>();
  UserDS registry_{UserDS::Services{}};
  Monitors monitors_;
  std::shared_ptr<Profiles> profiles_ = std::make_shared<Profiles>();
  std::shared_ptr<FakeMachineIdentity> machine_ = std::make_shared<FakeMachineIdentity>();
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  NotificationCenter center_;
  // The clients the layer builds get their server copies from it (none: no copies).
  std::function<std::shared_ptr<const remote::persistentStorageReadWrite>()> settingsStore_;
  // The administrator's propagation and the write of a parent's new server
  // (none: the layer traces and drops them).
  std::shared_ptr<remote::AdministratorPropagation> adminPropagation_;
  std::function<void(const std::string&, const std::string&, const std::string&)> updateLoginDetails_;
  // The web-socket clients' message parsers (none: the clients have none).
  std::function<std::shared_ptr<remote::WebSocketMessageHandler>(remote::ConnectedChannels&)> webSocketParser_;
  // The pulls of what was propagated while offline (none: the layer traces
  // and skips them); their table reads go through the layer's transport.
  std::shared_ptr<remote::PropagationPulls> propagationPulls_;
  std::weak_ptr<const remote::TableTransport> tablesOfRemote_;
  std::unique_ptr<RemoteAccess> remote_;
  // A client of `account` and `profile` against the stub, registered with the
  // remote layer; its channel and work queues only when given. With
  // `tableWork` it follows the web-socket flow, its table writes going to the
  // stub's tables on that queue (it is not started).
  std::shared_ptr<remote::ConnectedChannels> addStubClient(
      const std::string& account, const std::string& profile,
      std::function<std::shared_ptr<const remote::persistentStorageReadWrite>()> settingsStore,
      OperationQueue* channels = nullptr, OperationQueue* work = nullptr, OperationQueue* tableWork = nullptr) {
    remote::ClientParams params;
    params.userName = account;
    params.profileName = profile;
    params.server = "127.0.0.1";
    params.port = std::to_string(stub_->port());
    params.machineId = kMachine;
    params.serverTime = urlEncode::encryptServerTime(std::int64_t{1700000000});
    remote::ConnectedChannels::Services services;
    services.clock = &clock_;
    services.loop = &remote().runLoop();
    services.monitors = &monitors_;
    services.settingsStore = std::move(settingsStore);
    if (channels) services.channels = channels;
    if (work) services.work = work;
    if (tableWork) {
      params.pollingFlow = false;
      services.tables = stubTableTransport(clock_, io_, sockets_, pki_.rootFile, [tableWork](std::function<void()> w) {
        tableWork->addOperation(std::move(w), "tableWrite");
      });
      services.webSocketIo = &io_;
      services.webSocketQueue = &sockets_;
      services.webSocketTrust.caFile = pki_.rootFile;
      services.webSocketParser = webSocketParser_;
    }
    auto client = std::make_shared<remote::ConnectedChannels>(services, params);
    remote().addClient(client);
    return client;
  }
  // The settings store over the real files, with alice's profile bound to
  // a@x.com; its server copies pushed on `pushes` when given.
  std::shared_ptr<remote::persistentStorageReadWrite> alicesStore(OperationQueue* pushes) {
    auto bound = std::make_shared<FakeProfileAccounts>();
    bound->profiles = {{"a@x.com", {"alice"}}};
    return std::make_shared<remote::persistentStorageReadWrite>(withMounts(remote::persistentStorageReadWrite::Services{
        &clock_, &realAccounts_, std::make_shared<FakeFacts>(), std::make_shared<RecordingTargets>(), bound, nullptr,
        pushes}));
  }
  RealAccounts realAccounts_;
  // The rows of one of the stub's tables.
  Value table(const std::string& name) const {
    auto parsed = Value::fromJson(stub_->control("GET", "/ws/state", ""));
    const Value* t = parsed && parsed->get("tables") ? parsed->get("tables")->get(name) : nullptr;
    return t ? *t : Value::makeArray();
  }
  WebSocketIo io_;
  DispatchQueue sockets_{"remoteSockets", &clock_};
};

// carol already has her client; bob's login details name alice's account,
// which the daemon's record does not bind to him; dave's login details are a
// link to a file he may not write; alice is switched off on the dashboard;
// erin is on. The pass visits every profile.
TEST_F(RemoteStartUpTest, ThePassBuildsClientsOnlyForBoundAccountsAndGoesOnPastAProfileThatHasOne) {
  addProfile("carol", 1002, "c@x.com", "carols", true);
  addProfile("bob", 1001, "a@x.com", "bobs-guess", false);
  addProfile("dave", 1003, "d@x.com", "daves", true);
  addProfile("alice", 1000, "a@x.com", "alices", true);
  addProfile("erin", 1004, "e@x.com", "erins", true);
  // dave's file becomes a link to root's copy of it.
  const std::string daves = root_.at("/home/dave/.local/share/tarsel/LastUserLoginDetails.plist");
  fs::copy_file(daves, root_.at("/var/lib/tarsel/daves-copy.plist"));
  fs::remove(daves);
  fs::create_symlink(root_.at("/var/lib/tarsel/daves-copy.plist"), daves);
  storeStatus("a@x.com", "alice", R"(<item disable="1" block="0"/>)");

  remote::ClientParams carolsParams;
  carolsParams.userName = "c@x.com";
  carolsParams.profileName = "carol";
  carolsParams.server = "127.0.0.1";
  remote::ConnectedChannels::Services carolsServices;
  carolsServices.clock = &clock_;
  carolsServices.loop = &remote().runLoop();
  carolsServices.monitors = &monitors_;
  auto carols = std::make_shared<remote::ConnectedChannels>(carolsServices, carolsParams);
  remote().addClient(carols);

  remote().startRemoteManage();
  remote().waitForBackgroundWork();

  EXPECT_EQ(remote().clientOf("carol"), carols) << "a profile that has its client keeps it";
  EXPECT_NE(trace().find("ConnectedChannel already created for user c@x.com profile carol"), std::string::npos);
  EXPECT_EQ(remote().clientOf("bob"), nullptr) << "bob got a client for alice's account";
  EXPECT_EQ(remote().clientOf("dave"), nullptr) << "login details read through a link";
  auto alice = remote().clientOf("alice");
  ASSERT_NE(alice, nullptr) << trace();
  EXPECT_TRUE(alice->disableState());
  auto erin = remote().clientOf("erin");
  ASSERT_NE(erin, nullptr) << "the pass ended before the later profiles\n" << trace();
  EXPECT_FALSE(erin->disableState());
  EXPECT_EQ(erin->userName(), "e@x.com");

  EXPECT_EQ(logins(), (std::multiset<std::string>{"c@x.com carols", "a@x.com alices", "e@x.com erins"}));
  const Value regs = registrations();
  EXPECT_TRUE(regs.contains("e@x.com")) << regs.toJson();
  EXPECT_FALSE(regs.contains("a@x.com")) << "switched off, yet registered";
  ASSERT_EQ(profiles_->held.count("alice"), 1u);
  EXPECT_TRUE(profiles_->held["alice"].get("data")->get("disable")->asBool());
  EXPECT_EQ(profiles_->held.count("erin"), 0u) << "a \"noop\" has no status to pass on";
  for (const char* secret : {"alices", "erins", "bobs-guess"}) EXPECT_EQ(trace().find(secret), std::string::npos);
}

// A reset stops the profile's client at once and builds the next one after
// its pause on the clock. It holds its own lock meanwhile: the layer's other
// members go on.
TEST_F(RemoteStartUpTest, AResetRebuildsTheClientAfterItsPauseWithoutHoldingUpTheRest) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  addProfile("bob", 1001, "b@x.com", "bobs", true);
  remote().startRemoteManage();
  auto first = remote().clientOf("alice");
  ASSERT_NE(first, nullptr) << trace();
  ASSERT_NE(remote().clientOf("bob"), nullptr);

  auto reset = std::async(std::launch::async, [&] { remote().resetRemoteForUser("a@x.com", "alice"); });
  ASSERT_TRUE(eventually([&] { return first->stopOperation(); }, std::chrono::seconds(10)));
  // The client is stopped first and then taken out, both before the pause.
  EXPECT_TRUE(eventually([&] { return remote().clientOf("alice") == nullptr; }, std::chrono::seconds(10)));
  // While the reset waits, stopping bob's clients and the flags go through.
  remote().stopConnectedChannelForUser("b@x.com");
  remote().networkReachability(Value::makeDictionary({{"Rechability", 1}}));
  EXPECT_EQ(remote().clientOf("bob"), nullptr);
  EXPECT_EQ(reset.wait_for(0s), std::future_status::timeout) << "the reset did not wait for its pause";

  ASSERT_TRUE(runClockUntil(clock_, [&] { return reset.wait_for(0s) == std::future_status::ready; }));
  auto second = remote().clientOf("alice");
  ASSERT_NE(second, nullptr) << trace();
  EXPECT_NE(second, first);
  EXPECT_NE(trace().find("resetRemoteForUser stopping and removing previous connected channel"), std::string::npos);
}

// A reset of a web-socket profile: the client it builds knows the account's
// user groups the replaced client had learnt, before its own socket tells
// them again.
TEST_F(RemoteStartUpTest, AResetCarriesTheReplacedClientsGroupsIntoTheClientItBuilds) {
  addProfile("alice", 1000, "a@x.com", "alices", true, Value::makeDictionary({{"remote_manage_websock_server", "yes"}}));
  // The parsers made, kept past the test's body for the clients still going.
  struct Made {
    std::mutex mu;
    std::vector<std::shared_ptr<remote::WebSocketMessageParser>> parsers;
  };
  auto made = std::make_shared<Made>();
  webSocketParser_ = [this, made](remote::ConnectedChannels& owner) -> std::shared_ptr<remote::WebSocketMessageHandler> {
    remote::WebSocketMessageParser::Services ps;
    ps.clock = &clock_;
    ps.accounts = std::make_shared<RealAccounts>();
    ps.owner = owner.weak_from_this();
    auto parser = std::make_shared<remote::WebSocketMessageParser>(
        std::move(ps), remote::WebSocketMessageParser::Identity{owner.userName(), "", owner.profileName(), kMachine, "box"});
    std::lock_guard lock(made->mu);
    made->parsers.push_back(parser);
    return parser;
  };
  OperationQueue tableWork("tables");
  auto first = addStubClient("a@x.com", "alice", nullptr, nullptr, nullptr, &tableWork);
  first->startWebsocketChannel();
  {
    std::lock_guard lock(made->mu);
    ASSERT_EQ(made->parsers.size(), 1u);
    made->parsers[0]->setGroupNames({"Finance", "Design"});  // as its socket told them
  }
  ASSERT_EQ(first->groupNames(), (std::set<std::string>{"Design", "Finance"}));

  auto reset = std::async(std::launch::async, [&] { remote().resetRemoteForUser("a@x.com", "alice"); });
  ASSERT_TRUE(runClockUntil(clock_, [&] { return reset.wait_for(0s) == std::future_status::ready; }));
  auto second = remote().clientOf("alice");
  ASSERT_NE(second, nullptr) << trace();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->groupNames(), (std::set<std::string>{"Design", "Finance"})) << trace();
  second->setStopOperation(true);
  tableWork.waitUntilAllOperationsAreFinished();
}

// bob's reset is stuck after its pause (its profile list never comes back);
// alice's reset meanwhile pauses, rebuilds her client and ends.
TEST_F(RemoteStartUpTest, OneProfilesStuckResetNeverHoldsUpAnothersReset) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  addProfile("bob", 1001, "b@x.com", "bobs", true);
  static thread_local bool stuckHere = false;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> bobStuck{false};
  profiles_->onProfiles = [&, released] {
    if (!stuckHere) return;
    bobStuck = true;
    released.wait();
  };
  auto bobs = std::async(std::launch::async, [&] {
    stuckHere = true;
    remote().resetRemoteForUser("b@x.com", "bob");
  });
  ASSERT_TRUE(runClockUntil(clock_, [&] { return bobStuck.load(); }, 30s));
  auto alices = std::async(std::launch::async, [&] { remote().resetRemoteForUser("a@x.com", "alice"); });
  const bool aliceDone = runClockUntil(clock_, [&] { return alices.wait_for(0s) == std::future_status::ready; }, 20s);
  release.set_value();
  ASSERT_TRUE(runClockUntil(clock_, [&] {
    return bobs.wait_for(0s) == std::future_status::ready && alices.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_TRUE(aliceDone) << "alice's reset waited for bob's";
  EXPECT_NE(remote().clientOf("alice"), nullptr) << trace();
}

// Resets, an enable and the start-up pass of one profile at once: each
// client the profile had is stopped before the next is registered, and one
// client is left.
TEST_F(RemoteStartUpTest, ConcurrentBringUpsOfOneProfileLeaveOneClient) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  (void)remote();  // made once, before the threads share it
  std::vector<std::future<void>> running;
  for (int i = 0; i < 3; ++i)
    running.push_back(std::async(std::launch::async, [&] { remote().resetRemoteForUser("a@x.com", "alice"); }));
  running.push_back(std::async(std::launch::async, [&] { remote().enableRemoteForUser("a@x.com", "alice"); }));
  running.push_back(std::async(std::launch::async, [&] { remote().startRemoteManage(); }));
  // Every client the profile has at some moment, as it is seen.
  std::vector<std::shared_ptr<remote::ConnectedChannels>> seen;
  auto allDone = [&] {
    if (auto c = remote().clientOf("alice"); c && (seen.empty() || seen.back() != c)) {
      // The one registered before it was stopped first.
      for (const auto& earlier : seen)
        EXPECT_TRUE(earlier->stopOperation()) << "two clients of alice were live at once";
      seen.push_back(c);
    }
    for (auto& f : running)
      if (f.wait_for(0s) != std::future_status::ready) return false;
    return true;
  };
  ASSERT_TRUE(runClockUntil(clock_, allDone, 600s)) << trace();
  auto last = remote().clientOf("alice");
  ASSERT_NE(last, nullptr) << trace();
  EXPECT_FALSE(last->stopOperation());
  std::size_t registered = 0;
  for (const auto& [profile, channel] : registry_.allConnectedChannels()) registered += profile == "alice";
  EXPECT_EQ(registered, 1u);
  for (const auto& c : seen) {
    if (c != last) {
      EXPECT_TRUE(c->stopOperation());
    }
  }
}

// The layer goes while a reset waits in its pause: the clients stop first,
// the waiting reset ends at once, and nothing is built, asked or said after.
TEST_F(RemoteStartUpTest, ShuttingDownStopsTheClientsFirstAndNothingHappensAfter) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  addProfile("bob", 1001, "b@x.com", "bobs", true);
  remote().startRemoteManage();
  auto alice = remote().clientOf("alice");
  auto bob = remote().clientOf("bob");
  ASSERT_NE(alice, nullptr) << trace();
  ASSERT_NE(bob, nullptr) << trace();
  bob->setTimeMacActive(true);
  remote().resetPropagationAndRemoteManageChannelsForUser("a@x.com", "alice");
  ASSERT_TRUE(eventually([&] { return alice->stopOperation(); }, 10s));  // the reset waits in its pause
  std::size_t sent;
  {
    std::lock_guard lock(monitors_.mu);
    sent = monitors_.sent.size();
  }
  auto gone = std::async(std::launch::async, [&] { remote_.reset(); });
  ASSERT_EQ(gone.wait_for(20s), std::future_status::ready) << "the layer waited for the reset's pause";
  EXPECT_TRUE(bob->stopOperation());
  EXPECT_TRUE(registry_.allConnectedChannels().empty());
  // A request sent just before the stop may still be on its way to the
  // server: count once the server's record has settled.
  std::size_t requests = stub_->requests().array().size();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t now = stub_->requests().array().size();
    if (now == requests) break;
    requests = now;
  }
  // Time goes on: no rebuild, no alive push, no message.
  for (int i = 0; i < 12; ++i) clock_.advance(10s);
  bob->networkReachability(false);
  bob->networkReachability(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stub_->requests().array().size(), requests);
  EXPECT_TRUE(registry_.allConnectedChannels().empty());
  std::lock_guard lock(monitors_.mu);
  EXPECT_EQ(monitors_.sent.size(), sent);
}

// The layer's teardown never waits out a silent server: its stop ends the
// start-up request under way, whichever one it is. A reset runs the start-up
// steps on the layer's work, which the teardown waits for; the server copy's
// pushes run on the settings store's queue and end with the same stop.
TEST_F(RemoteStartUpTest, AStopEndsTheStartUpRequestTheServerNeverAnswers) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  addProfile("bob", 1001, "b@x.com", "bobs", true, Value::makeDictionary({{"remote_manage_websock_server", "yes"}}));
  Value held = reply(200, R"({"type":"noop"})");
  held.set("delay", 600);  // far beyond any request's own time-out
  const Value noop = reply(200, R"({"type":"noop"})");
  // The account row, the propagation row and the new client's registration
  // (a write and a read) are answered; every later table socket is silent.
  const Value silentSockets = Value::fromJson(R"({"replies": [{}, {}, {}, {}, {"silent": true}, {"silent": true},
      {"silent": true}, {"silent": true}, {"silent": true}, {"silent": true}]})").value();
  struct Case {
    const char* name;
    const char* account;
    const char* profile;
    std::function<void()> hold;      // the stub keeps this request unanswered
    std::function<bool()> reached;   // it reached the stub
    bool pushes;                     // its server copy is pushed on the test's queue
  };
  const Case cases[] = {
      {"the account row", "b@x.com", "bob",
       [&] { stub_->control("POST", "/ws/table-script", R"({"replies": [{"silent": true}]})"); },
       [&] { return tableAsked("/", "read", "userinformation"); }, false},
      {"the propagation row", "b@x.com", "bob",
       [&] { stub_->control("POST", "/ws/table-script", R"({"replies": [{}, {"silent": true}]})"); },
       [&] { return tableAsked("/prop/", "read", "all"); }, false},
      {"the first upload into the tables", "b@x.com", "bob",
       [&] { stub_->control("POST", "/ws/table-script", silentSockets.toJson()); },
       [&] { return tableAsked("/", "insert", "logs"); }, false},
      {"the stored propagation", "a@x.com", "alice",
       [&] { stub_->script("POST", "/sub", Value::makeArray({noop, held})); },
       [&] { return longPollsTo("/sub", "a@x.com_prop_serv") > 0; }, false},
      {"the first upload's push", "a@x.com", "alice",
       [&] { stub_->script("POST", "/push", Value::makeArray({held})); },
       [&] { return longPollsTo("/push", "") > 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->reset();
    stub_->control("POST", "/ws/tables", R"({"table": "userinformation", "records": []})");
    OperationQueue pushes("pushes");
    auto bound = std::make_shared<FakeProfileAccounts>();
    bound->profiles = {{"a@x.com", {"alice"}}, {"b@x.com", {"bob"}}};
    auto store = std::make_shared<remote::persistentStorageReadWrite>(
        withMounts(remote::persistentStorageReadWrite::Services{&clock_, &realAccounts_, std::make_shared<FakeFacts>(),
                                                                std::make_shared<RecordingTargets>(), bound, nullptr,
                                                                &pushes}));
    settingsStore_ = [store] { return store; };
    remote::AccountPropagation::Services account;
    account.store = [store] { return store; };
    account.ids = std::make_shared<remote::PropagationStampStore>("PropagationDetails", true);
    account.profileAccounts = bound;
    remote::PropagationPulls::Services pulls;
    pulls.clock = &clock_;
    pulls.account = std::make_shared<remote::AccountPropagation>(std::move(account));
    pulls.tables = [this] { return tablesOfRemote_.lock(); };
    propagationPulls_ = std::make_shared<remote::PropagationPulls>(std::move(pulls));
    c.hold();
    remote().resetPropagationAndRemoteManageChannelsForUser(c.account, c.profile);
    // The reset's pause, then the start-up steps up to the held request.
    ASSERT_TRUE(clock_.waitForWaiters(1, std::chrono::seconds(20)));
    clock_.advance(RemoteAccess::kRebuildPause);
    ASSERT_TRUE(eventually([&] { return c.reached(); }, 60s)) << trace();
    auto gone = std::async(std::launch::async, [&] {
      remote_.reset();
      if (c.pushes) pushes.waitUntilAllOperationsAreFinished();
    });
    const bool ended = gone.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop left the request waiting";
    // Without the stop the request ends only at its own time-out.
    if (!ended) (void)runClockUntil(clock_, [&] { return gone.wait_for(0s) == std::future_status::ready; }, 10min);
    gone.get();
    pushes.waitUntilAllOperationsAreFinished();
    settingsStore_ = nullptr;
    propagationPulls_ = nullptr;
  }
}

// The start-up pass, run as the daemon runs it (on its caller's thread), ends
// at the request a silent server holds when the layer stops: that profile
// gets no client (nothing of it starts or is asked), and the later profile is
// not visited.
TEST_F(RemoteStartUpTest, AStopEndsTheStartUpPassAtTheRequestUnderWayAndNothingFollows) {
  struct Case {
    const char* name;
    const char* profile;
    bool webSocket;
    std::function<void()> hold;     // the stub keeps this request unanswered
    std::function<bool()> reached;  // it reached the stub
  };
  const Case cases[] = {
      {"the stored propagation", "alice", false, [&] { holdLongPoll("a@x.com_prop_serv"); },
       [&] { return longPollsTo("/sub", "a@x.com_prop_serv") > 0; }},
      {"the account row", "bob", true,
       [&] { stub_->control("POST", "/ws/table-script", R"({"replies": [{"silent": true}]})"); },
       [&] { return tableAsked("/", "read", "userinformation"); }},
      {"the propagation row", "bob", true,
       [&] { stub_->control("POST", "/ws/table-script", R"({"replies": [{}, {"silent": true}]})"); },
       [&] { return tableAsked("/prop/", "read", "all"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->reset();
    stub_->control("POST", "/ws/tables", R"({"table": "userinformation", "records": []})");
    profiles_->list.clear();
    profiles_->bound.clear();
    // Each case is a daemon start of its own, not a restart within the window.
    fs::remove(root_.at("/var/lib/tarsel/RemoteLoginCount.plist"));
    if (c.webSocket)
      addProfile("bob", 1001, "b@x.com", "bobs", true, Value::makeDictionary({{"remote_manage_websock_server", "yes"}}));
    else
      addProfile("alice", 1000, "a@x.com", "alices", true);
    addProfile("erin", 1004, "e@x.com", "erins", true);
    remote::AccountPropagation::Services account;
    account.store = [] { return std::shared_ptr<const remote::persistentStorageReadWrite>(); };
    account.ids = std::make_shared<remote::PropagationStampStore>("PropagationDetails", true);
    account.profileAccounts = std::make_shared<FakeProfileAccounts>();
    remote::PropagationPulls::Services pulls;
    pulls.clock = &clock_;
    pulls.account = std::make_shared<remote::AccountPropagation>(std::move(account));
    pulls.tables = [this] { return tablesOfRemote_.lock(); };
    propagationPulls_ = std::make_shared<remote::PropagationPulls>(std::move(pulls));
    c.hold();
    (void)remote();
    auto pass = std::async(std::launch::async, [&] { remote().startRemoteManage(); });
    ASSERT_TRUE(eventually([&] { return c.reached(); }, 60s)) << trace();
    remote().stop();
    const bool ended = pass.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop left the pass waiting";
    // Without the stop the request ends only at its own time-out.
    if (!ended) (void)runClockUntil(clock_, [&] { return pass.wait_for(0s) == std::future_status::ready; }, 10min);
    pass.get();
    EXPECT_EQ(remote().clientOf(c.profile), nullptr) << "a client was built after the stop\n" << trace();
    EXPECT_TRUE(registry_.allConnectedChannels().empty());
    EXPECT_EQ(logins().count("e@x.com erins"), 0u) << "the pass went on to the next profile";
    EXPECT_TRUE(registrations().dictionary().empty()) << registrations().toJson();
    remote_.reset();
    propagationPulls_ = nullptr;
  }
}

// A reset named by an account the daemon's record does not bind to the
// profile leaves the profile's client alone.
TEST_F(RemoteStartUpTest, AResetByAnotherAccountLeavesTheProfilesClient) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  remote().startRemoteManage();
  auto client = remote().clientOf("alice");
  ASSERT_NE(client, nullptr) << trace();
  remote().resetRemoteForUser("b@x.com", "alice");
  EXPECT_FALSE(client->stopOperation());
  EXPECT_EQ(remote().clientOf("alice"), client);
  EXPECT_NE(trace().find("resetRemoteForUser skipped: b@x.com is not the account bound to profile alice"),
            std::string::npos);
}

// The alerts of a profile whose settings miss something: posted for the
// remote observers unless the profile's last operation left its status file.
TEST_F(RemoteStartUpTest, MissingSettingAlertsListWhatIsMissingInOrder) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  const std::string settings = root_.at("/home/alice/.local/share/tarsel/a@x.com/NotificationDetails.plist");
  const std::string lastStatus = root_.at("/var/lib/tarsel/remote/alice/lastOperationStatus.plist");
  std::vector<Value> heard;
  center_.addObserver("logOperationStatus", this, [&](const Value& info) { heard.push_back(info); });
  struct Case {
    std::optional<Value> settings;
    bool scheduled;
    bool lastStatusFile;
    std::vector<std::string> alerts;  // empty: nothing posted
  };
  const std::string desktop = "Show desktop notification option is not selected";
  const std::string missed = "Start the missed backup when computer is turned on option is not selected";
  const std::string none = "There are no scheduled jobs";
  const Case cases[] = {
      {std::nullopt, false, false, {desktop, missed, none}},
      {Value::makeDictionary({{"desktopNotfnState", true}, {"startMissedJobState", false}}), true, false, {missed}},
      {Value::makeDictionary({{"desktopNotfnState", true}, {"startMissedJobState", true}}), true, false, {}},
      {std::nullopt, false, true, {}},
  };
  for (const Case& c : cases) {
    fs::remove(settings);
    fs::remove(lastStatus);
    if (c.settings) {
      fs::create_directories(fs::path(settings).parent_path());
      ASSERT_TRUE(writePlistFile(settings, *c.settings).isOk());
    }
    if (c.lastStatusFile) root_.writeFile("/var/lib/tarsel/remote/alice/lastOperationStatus.plist", "<plist/>");
    profiles_->scheduled.clear();
    if (c.scheduled) profiles_->scheduled.insert("a@x.com: alice");
    heard.clear();
    remote().sendAlertStatusOnOverInstallationForUser("a@x.com", "alice");
    if (c.alerts.empty()) {
      EXPECT_TRUE(heard.empty()) << heard.front().toJson();
      continue;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].stringFor("Type"), "RegisterAlerts");
    EXPECT_EQ(heard[0].stringFor("UserName"), "a@x.com");
    std::vector<std::string> texts;
    for (const Value& a : heard[0].get("Data")->array()) texts.push_back(a.stringFor("AlertString"));
    EXPECT_EQ(texts, c.alerts);
  }
  center_.removeObserver(this);
}

}  // namespace
}  // namespace tarsel::test

namespace tarsel::test {
namespace {

// A local change request acts for the client's own account only: one naming
// another account is dropped with its trace line; a nil client does nothing.
TEST_F(RemoteStartUpTest, AChangeRequestNamingAnotherAccountIsDropped) {
  remote::ClientParams params;
  params.userName = "c@x.com";
  params.profileName = "carol";
  params.server = "127.0.0.1";
  remote::ConnectedChannels::Services services;
  services.clock = &clock_;
  services.loop = &remote().runLoop();
  services.monitors = &monitors_;
  auto carols = std::make_shared<remote::ConnectedChannels>(services, params);
  remote().addClient(carols);
  remote().invokeConnectedChannels(nullptr, Value::makeDictionary({{"ChannelType", Value("Settings")}}));
  EXPECT_NE(trace().find("invokeConnectedChannels: no remote management client for \"Settings\""), std::string::npos)
      << trace();
  remote().invokeConnectedChannels(carols, Value::makeDictionary({{"ChannelType", Value("Settings")},
                                                                  {"UserName", Value("a@x.com")},
                                                                  {"Profile", Value("carol")}}));
  EXPECT_NE(trace().find("Username mismatch found in invokeConnectedChannels channel username c@x.com dict username "
                         "a@x.com channel type Settings profile:carol"),
            std::string::npos)
      << trace();
  // Her own request reaches her client's server copy (none here: traced).
  remote().invokeConnectedChannels(carols, Value::makeDictionary({{"ChannelType", Value("Settings")},
                                                                  {"UserName", Value("c@x.com")}}));
  EXPECT_NE(trace().find("invokeConnectedChannels: no server copy for \"Settings\" of c@x.com"), std::string::npos);
}

// Switched off from the monitor (no keep-alive marker in the profile's home):
// the account-status entry goes to the server copy, with "hiddenFlag" only
// when the dashboard hides the computer, and the client stops 10 s later on
// the clock. With the marker the switch is on: the entry says so and the
// client goes on.
TEST_F(RemoteStartUpTest, SwitchedOffFromTheMonitorTheStatusGoesOutAndTheClientStopsTenSecondsLater) {
  struct Case {
    const char* profile;
    uid_t uid;
    const char* account;
    const char* stored;  // the account status the server holds
    bool keepAlive;
    const char* entry;  // what the server copy gets
  };
  const Case cases[] = {
      {"alice", 1000, "a@x.com", R"(<item disable="0" block="0" hiddenFlag="1"/>)", false,
       R"(<item disable="1" block="1" hiddenFlag="1"/>)"},
      {"bob", 1001, "b@x.com", R"(<item disable="0" block="0" hiddenFlag="0"/>)", false,
       R"(<item disable="1" block="1"/>)"},
      {"carol", 1002, "c@x.com", R"(<item disable="0" block="0" hiddenFlag="1"/>)", true,
       R"(<item disable="0" block="0"/>)"},
  };
  OperationQueue pushes("pushes");
  RealAccounts accounts;
  auto store = std::make_shared<remote::persistentStorageReadWrite>(withMounts(remote::persistentStorageReadWrite::Services{
      &clock_, &accounts, std::make_shared<FakeFacts>(), std::make_shared<RecordingTargets>(),
      std::make_shared<FakeProfileAccounts>(), nullptr, &pushes}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    addProfile(c.profile, c.uid, c.account, "pw", true);
    if (c.keepAlive) {
      const std::string marker = root_.at(std::string("/home/") + c.profile + "/.local/share/tarsel/KeepAlive");
      root_.writeFile(marker.substr(root_.path().size()), "");
      ASSERT_EQ(::lchown(marker.c_str(), c.uid, c.uid), 0);
    }
    storeStatus(c.account, c.profile, c.stored);
    auto client = addStubClient(c.account, c.profile, [store] { return store; });

    const auto start = clock_.now();
    remote().invokeConnectedChannels(client, Value::makeDictionary({{"ChannelType", Value("EnableDisable")},
                                                                    {"UserName", Value(c.account)},
                                                                    {"Profile", Value(c.profile)},
                                                                    {"remoteStatus", Value(!c.keepAlive)}}));
    const std::string cname = remote::channelName(c.account, kMachine, c.profile, "_accstatus");
    const auto pushed = [&] {
      auto state = Value::fromJson(stub_->control("GET", "/remote/state", ""));
      const Value* mine = state && state->get("pushed") ? state->get("pushed")->get(cname) : nullptr;
      return mine && mine->size() > 0 ? urlEncode::decodePerRequirement(mine->at(mine->size() - 1).asString())
                                      : std::string();
    };
    ASSERT_TRUE(eventually([&] { return !pushed().empty(); }, 20s)) << trace();
    EXPECT_EQ(pushed(), c.entry);
    EXPECT_FALSE(client->disableState()) << "stopped before its pause";
    if (!c.keepAlive) {
      ASSERT_TRUE(runClockUntil(clock_, [&] { return client->disableState(); })) << trace();
      EXPECT_GE(clock_.now() - start, RemoteAccess::kSwitchOffPause);
      EXPECT_LT(clock_.now() - start, RemoteAccess::kSwitchOffPause + 5s);
    } else {
      remote().waitForBackgroundWork();
      EXPECT_FALSE(client->disableState());
    }
    client->setStopOperation(true);
  }
  pushes.waitUntilAllOperationsAreFinished();
}

// A settings change from the monitor: with a browser watching, its
// web-console channel pushes the settings document to the stored channel and
// the progress channel carries nothing of it; with no browser the change goes
// to the server copy (here one with no push queue, which traces it). A
// request naming another account is dropped before either.
TEST_F(RemoteStartUpTest, ASettingsChangeGoesThroughTheBrowsersConsoleChannelOrElseToTheServerCopy) {
  root_.addUser("alice", 1000, 1000);
  addProfile("alice", 1000, "a@x.com", "pw", true);
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  RealAccounts accounts;
  auto bound = std::make_shared<FakeProfileAccounts>();
  bound->profiles = {{"a@x.com", {"alice"}}};
  auto store = std::make_shared<remote::persistentStorageReadWrite>(withMounts(remote::persistentStorageReadWrite::Services{
      &clock_, &accounts, std::make_shared<FakeFacts>(), std::make_shared<RecordingTargets>(),
      bound, nullptr, nullptr}));
  OperationQueue channels("channels");
  channels.setMaxConcurrentOperationCount(8);
  OperationQueue work("work");
  work.setMaxConcurrentOperationCount(4);
  auto client = addStubClient("a@x.com", "alice", [store] { return store; }, &channels, &work);
  const auto settings = Value::makeDictionary({{"ChannelType", Value("Settings")},
                                               {"UserName", Value("a@x.com")},
                                               {"Profile", Value("alice")}});
  const std::string setting = remote::channelName("a@x.com", kMachine, "alice", "_setting");
  const auto pushesTo = [&](const std::string& cname) {
    std::vector<std::string> out;
    for (const Value& r : stub_->requestsTo("/push")) {
      auto fields = recordedBodyFields(r.stringFor("body"));
      if (fields["cname"] == cname && fields.count("content")) out.push_back(fields["ps"] + " " + fields["content"]);
    }
    return out;
  };

  // No browser: the server copy takes it.
  remote().invokeConnectedChannels(client, settings);
  EXPECT_NE(trace().find("Push of channel " + setting + " not sent: no push queue"), std::string::npos) << trace();
  EXPECT_TRUE(pushesTo(setting).empty());

  // B1 watches: its console channel pushes the document, once, stored.
  client->startOperatonChannels("B1");
  remote().invokeConnectedChannels(client, settings);
  ASSERT_TRUE(eventually([&] { return !pushesTo(setting).empty(); }, 20s)) << trace();
  work.waitUntilAllOperationsAreFinished();
  const auto pushed = pushesTo(setting);
  ASSERT_EQ(pushed.size(), 1u);
  const std::string document = store->updateSettingsInPresesistance("alice", "a@x.com", true).asString();
  EXPECT_FALSE(document.empty());
  EXPECT_EQ(pushed[0], "1 " + urlEncode::encodePerRequirement(document));
  // The progress channel carries only its end-of-display items.
  for (const auto& item : pushesTo(remote::channelName("a@x.com", kMachine, "alice", "B1_progress")))
    EXPECT_NE(urlEncode::decodePerRequirement(item.substr(item.find(' ') + 1)).find("?fullstop"), std::string::npos)
        << item;
  const auto countOf = [&](const std::string& text) {
    std::size_t n = 0;
    const std::string t = trace();
    for (auto at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(countOf("Push of channel " + setting + " not sent"), 1u) << "the server copy was written too";

  // Another account's request: nothing more.
  remote().invokeConnectedChannels(client, Value::makeDictionary({{"ChannelType", Value("Settings")},
                                                                  {"UserName", Value("b@x.com")},
                                                                  {"Profile", Value("alice")}}));
  work.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(pushesTo(setting).size(), 1u);
  EXPECT_EQ(countOf("Push of channel " + setting + " not sent"), 1u);

  client->setStopOperation(true);
  client->removeAllBrowsers();
  channels.waitUntilAllOperationsAreFinished();
  work.waitUntilAllOperationsAreFinished();
}

// A final backup status the server did not take waits in the account's file
// (root's, outside the homes); it goes out when the daemon hears the network
// come back (down, then up), and the file goes only once the server took it.
TEST_F(RemoteStartUpTest, APendingBackupStatusGoesOutWhenTheNetworkComesBack) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  remote().startRemoteManage();
  remote().waitForBackgroundWork();
  ASSERT_NE(remote().clientOf("alice"), nullptr) << trace();
  const std::string file = "/var/lib/tarsel/users/a@x.com/LastBackupStatus.txt";
  const std::string item = R"(<item inprogress="0" status="1" time="1700000000"/>)";
  root_.writeFile(file, item);
  const std::string cname = remote::channelName("a@x.com", kMachine, "alice", "_bkpstatus");
  const auto state = [&](const char* kind) {
    auto parsed = Value::fromJson(stub_->control("GET", "/remote/state", ""));
    const Value* mine = parsed && parsed->get(kind) ? parsed->get(kind)->get(cname) : nullptr;
    return mine ? mine->size() : 0u;
  };
  const auto networkReturns = [&] {
    remote().networkReachability(Value::makeDictionary({{"Rechability", 0}}));
    remote().networkReachability(Value::makeDictionary({{"Rechability", 1}}));
  };
  // The server refuses the first attempt: the file stays.
  stub_->control("POST", "/remote/refuse",
                 Value::makeDictionary({{"cname", cname},
                                        {"replies", Value::makeArray({Value::makeDictionary({{"status", 503}})})}})
                     .toJson());
  networkReturns();
  ASSERT_TRUE(runClockUntil(clock_, [&] { return state("refused") == 1; })) << trace();
  driven(clock_, [&] { remote().waitForBackgroundWork(); });
  EXPECT_TRUE(root_.exists(file));
  EXPECT_EQ(state("pushed"), 0u);
  // An up without a down before it sends nothing more.
  remote().networkReachability(Value::makeDictionary({{"Rechability", 1}}));
  driven(clock_, [&] { remote().waitForBackgroundWork(); });
  EXPECT_EQ(state("refused") + state("pushed"), 1u);
  // The next return: the server takes it and the file goes.
  networkReturns();
  ASSERT_TRUE(runClockUntil(clock_, [&] { return !root_.exists(file); })) << trace();
  ASSERT_EQ(state("pushed"), 1u);
  auto parsed = Value::fromJson(stub_->control("GET", "/remote/state", ""));
  EXPECT_EQ(urlEncode::decodePerRequirement(parsed->get("pushed")->get(cname)->at(0).asString()), item);
}

// A finished size calculation reaches the remote layer: the profile's client
// of that same account writes its server copy out (what is queued goes to
// the server); another account's sizes, or sizes with no update asked, send
// nothing.
TEST_F(RemoteStartUpTest, FinishedSizesWriteOutTheCopyOfTheProfilesOwnAccountOnly) {
  addProfile("alice", 1000, "a@x.com", "pw", true);
  OperationQueue pushes("pushes");
  RealAccounts accounts;
  auto store = std::make_shared<remote::persistentStorageReadWrite>(withMounts(remote::persistentStorageReadWrite::Services{
      &clock_, &accounts, std::make_shared<FakeFacts>(), std::make_shared<RecordingTargets>(),
      std::make_shared<FakeProfileAccounts>(), nullptr, &pushes}));
  auto client = addStubClient("a@x.com", "alice", [store] { return store; });
  client->serverCopies()->enqueue({"Settings", urlEncode::encodePerRequirement("<item sizes=\"waiting\"/>")});
  const std::string setting = remote::channelName("a@x.com", kMachine, "alice", "_setting");
  const auto pushed = [&] {
    for (const Value& r : stub_->requestsTo("/push"))
      if (recordedBodyFields(r.stringFor("body"))["cname"] == setting) return true;
    return false;
  };
  struct Case {
    const char* user;
    bool update;
    bool writesOut;
  };
  const Case cases[] = {{"b@x.com", true, false}, {"a@x.com", false, false}, {"a@x.com", true, true}};
  for (const Case& c : cases) {
    remote().updateBackupSetSizeDetails(true, c.user, "alice", Value::makeDictionary({{"size", Value(12)}}), c.update);
    remote().waitForBackgroundWork();
    pushes.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(pushed(), c.writesOut) << c.user << " " << c.update;
    EXPECT_EQ(client->serverCopies()->pendingEntries(), c.writesOut ? 0u : 1u) << c.user << " " << c.update;
  }
  client->setStopOperation(true);
}


// Every other document changed on this computer, while a browser watches:
// its web-console channel pushes the document, once, to the document's own
// stored channel (a schedule for the set the request names); the server copy
// is not written and the progress channel carries none of it. A change with
// no document sends nothing. While the network is away a change waits; it
// goes out, before the newer one, with the next change after the return.
TEST_F(RemoteStartUpTest, EveryDocumentChangeGoesOnceThroughTheBrowsersConsoleChannelToItsOwnChannel) {
  root_.addUser("alice", 1000, 1000);
  addProfile("alice", 1000, "a@x.com", "pw", true);
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  RealAccounts accounts;
  auto bound = std::make_shared<FakeProfileAccounts>();
  bound->profiles = {{"a@x.com", {"alice"}}};
  // The store writes nothing out itself: a server copy written would trace.
  auto store = std::make_shared<remote::persistentStorageReadWrite>(withMounts(remote::persistentStorageReadWrite::Services{
      &clock_, &accounts, std::make_shared<FakeFacts>(), std::make_shared<RecordingTargets>(), bound, nullptr,
      nullptr}));
  OperationQueue channels("channels");
  channels.setMaxConcurrentOperationCount(8);
  OperationQueue work("work");
  work.setMaxConcurrentOperationCount(4);
  auto client = addStubClient("a@x.com", "alice", [store] { return store; }, &channels, &work);
  client->startOperatonChannels("B1");

  const auto name = [](const std::string& suffix) { return remote::channelName("a@x.com", kMachine, "alice", suffix); };
  // Every stored-form push, oldest first: {channel, decoded content}.
  const auto stored = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Value& r : stub_->requestsTo("/push")) {
      auto fields = recordedBodyFields(r.stringFor("body"));
      if (fields["ps"] == "1") out.emplace_back(fields["cname"], urlEncode::decodePerRequirement(fields["content"]));
    }
    return out;
  };
  const auto change = [&](const char* type, const char* backupType) {
    Value details = Value::makeDictionary(
        {{"ChannelType", Value(type)}, {"UserName", Value("a@x.com")}, {"Profile", Value("alice")}});
    if (*backupType) details.set("BackupType", Value(backupType));
    remote().invokeConnectedChannels(client, details);
    work.waitUntilAllOperationsAreFinished();
  };
  struct Case {
    const char* type;
    const char* backupType;
    const char* suffix;  // nullptr: nothing is sent
    std::string content;
  };
  const Case cases[] = {
      {"OnlineBackupSet", "", "Default BackupSet_alice", ""},  // no set file: the empty set
      {"LocalBackupSet", "", "LocalBackupSet_alice", ""},
      {"Scheduler", "online", "_sch", store->updateSchedulerInPresesistance("alice", "a@x.com", "online", true).asString()},
      {"Scheduler", "local", "_sch", store->updateSchedulerInPresesistance("alice", "a@x.com", "local", true).asString()},
      {"archivecleanup", "", "_archivecleanup", R"(<item arch_cleanup_checked="0" freq_days="0" freq_percent="0"/>)"},
      {"Unknown", "", nullptr, ""},
  };
  ASSERT_NE(cases[2].content, cases[3].content);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.backupType);
    const std::size_t before = stored().size();
    change(c.type, c.backupType);
    const auto got = stored();
    ASSERT_EQ(got.size() - before, c.suffix ? 1u : 0u);
    if (!c.suffix) continue;
    EXPECT_EQ(got.back().first, name(c.suffix));
    EXPECT_EQ(got.back().second, c.content);
  }
  EXPECT_EQ(trace().find("not sent: no push queue"), std::string::npos) << "the server copy was written";
  for (const auto& [cname, content] : stored()) EXPECT_EQ(cname.find("_progress"), std::string::npos) << cname;

  // The network goes: a schedule change waits, nothing goes to the server copy.
  const std::size_t before = stored().size();
  client->networkReachability(false);
  change("Scheduler", "online");
  EXPECT_EQ(stored().size(), before);
  // It comes back; the next change takes the waiting one out first.
  client->networkReachability(true);
  change("archivecleanup", "");
  const auto got = stored();
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_EQ(got[before].first, name("_sch"));
  EXPECT_EQ(got[before].second, cases[2].content);
  EXPECT_EQ(got[before + 1].first, name("_archivecleanup"));
  EXPECT_EQ(trace().find("not sent: no push queue"), std::string::npos) << "the server copy was written";

  client->setStopOperation(true);
  client->removeAllBrowsers();
  channels.waitUntilAllOperationsAreFinished();
  work.waitUntilAllOperationsAreFinished();
}

// Switched on from the monitor (the keep-alive marker in her home) with a
// client of another account registered for the profile: the request's account
// gets a client of its own only when the daemon binds it to the profile (the
// old one stops), and only without a "block" member or without "OnLogin".
// The status entry goes with the copy of the client registered afterwards.
TEST_F(RemoteStartUpTest, SwitchedOnForAnotherAccountBuildsItsClientOnlyWhenTheAccountIsBoundToTheProfile) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  const std::string marker = root_.at("/home/alice/.local/share/tarsel/KeepAlive");
  root_.writeFile(marker.substr(root_.path().size()), "");
  ASSERT_EQ(::lchown(marker.c_str(), 1000, 1000), 0);
  OperationQueue pushes("pushes");
  auto store = alicesStore(&pushes);
  settingsStore_ = [store] { return store; };
  const auto statusPushes = [&](const std::string& account) {
    std::vector<std::string> out;
    auto state = Value::fromJson(stub_->control("GET", "/remote/state", ""));
    const Value* mine =
        state && state->get("pushed") ? state->get("pushed")->get(remote::channelName(account, kMachine, "alice", "_accstatus"))
                                      : nullptr;
    for (std::size_t i = 0; mine && i < mine->size(); ++i)
      out.push_back(urlEncode::decodePerRequirement(mine->at(i).asString()));
    return out;
  };

  struct Case {
    const char* registered;  // the account of the client registered for alice
    const char* requested;   // the request's "UserName"
    std::optional<int> block;
    bool onLogin;
    const char* after;  // the account of the client registered afterwards
    bool rebuilt;
    const char* entry;  // the status entry, on the channel of `after`
  };
  const Case cases[] = {
      {"old@x.com", "a@x.com", std::nullopt, false, "a@x.com", true, R"(<item disable="0" block="0"/>)"},
      {"old@x.com", "a@x.com", 1, false, "a@x.com", true, R"(<item disable="0" block="1"/>)"},
      {"old@x.com", "a@x.com", 1, true, "old@x.com", false, R"(<item disable="0" block="1"/>)"},
      {"a@x.com", "c@x.com", std::nullopt, false, "a@x.com", false, R"(<item disable="0" block="0"/>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.registered) + " asked for " + c.requested);
    auto client = addStubClient(c.registered, "alice", settingsStore_);
    const std::size_t entriesBefore = statusPushes(c.after).size();

    Value request = Value::makeDictionary({{"ChannelType", Value("EnableDisable")},
                                           {"UserName", Value(c.requested)},
                                           {"Profile", Value("alice")},
                                           {"remoteStatus", Value(true)}});
    if (c.block) request.set("block", Value(*c.block));
    if (c.onLogin) request.set("OnLogin", Value(true));
    remote().invokeConnectedChannels(client, request);
    driven(clock_, [&] { remote().waitForBackgroundWork(); });

    const auto now = remote().clientOf("alice");
    ASSERT_NE(now, nullptr) << trace();
    EXPECT_EQ(now->userName(), c.after);
    EXPECT_EQ(now != client, c.rebuilt);
    EXPECT_FALSE(now->disableState());
    ASSERT_TRUE(eventually([&] { return statusPushes(c.after).size() > entriesBefore; }, 20s)) << trace();
    EXPECT_EQ(statusPushes(c.after).back(), c.entry);
    EXPECT_TRUE(statusPushes("c@x.com").empty());
    EXPECT_EQ(client->stopOperation(), c.rebuilt) << "the old client stops only when replaced";
    now->setStopOperation(true);
    client->setStopOperation(true);
  }
  pushes.waitUntilAllOperationsAreFinished();
}

// A new client's first write-out sends its account's log list, even for a
// client switched off on the dashboard (which sends no complete copy).
TEST_F(RemoteStartUpTest, ANewClientsFirstUploadSendsItsAccountsLogList) {
  addProfile("alice", 1000, "a@x.com", "alices", true);
  storeStatus("a@x.com", "alice", R"(<item disable="1" block="0"/>)");
  OperationQueue pushes("pushes");
  auto store = alicesStore(&pushes);
  settingsStore_ = [store] { return store; };
  const auto storedOn = [&](const std::string& cname) {
    std::size_t n = 0;
    for (const Value& r : stub_->requestsTo("/push")) {
      auto fields = recordedBodyFields(r.stringFor("body"));
      if (fields["ps"] == "1" && fields["cname"] == cname) ++n;
    }
    return n;
  };
  remote().startRemoteManage();
  remote().waitForBackgroundWork();
  auto alice = remote().clientOf("alice");
  ASSERT_NE(alice, nullptr) << trace();
  ASSERT_TRUE(alice->disableState());
  pushes.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(storedOn(std::string("a@x.com") + kMachine + "_log"), 1u) << trace();
  // Nothing else of a complete copy went out.
  EXPECT_EQ(storedOn(remote::channelName("a@x.com", kMachine, "alice", "_setting")), 0u);
  alice->setStopOperation(true);
}

// The web-socket flow: finished sizes with an update asked for write the
// named set's size details into the server's tables; every finished size
// is pushed to the console and traced; another account's sizes do nothing.
TEST_F(RemoteStartUpTest, FinishedSizesInTheWebSocketFlowWriteTheNamedSetsDetailsIntoTheTables) {
  root_.addUser("alice", 1000, 1000);
  addProfile("alice", 1000, "a@x.com", "alices", true, Value::makeDictionary({{"remote_manage_websock_server", "yes"}}));
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  auto store = alicesStore(nullptr);
  OperationQueue tableWork("tables");
  auto client = addStubClient("a@x.com", "alice", [store] { return store; }, nullptr, nullptr, &tableWork);
  const auto sets = [&] {
    std::vector<std::string> out;
    const Value rows = table("backupset");
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(rows.at(i).stringFor("bkpsetname"));
    return out;
  };
  struct Case {
    bool online;
    const char* user;
    bool update;
    std::vector<std::string> after;  // the sets written so far
    bool traced;
  };
  const Case cases[] = {
      {true, "b@x.com", true, {}, false},
      {true, "a@x.com", false, {}, true},
      {true, "a@x.com", true, {"Default BackupSet_alice"}, true},
      {false, "a@x.com", true, {"Default BackupSet_alice", "LocalBackupSet_alice"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.online ? " online" : " local") + (c.update ? " update" : ""));
    const std::size_t tracedBefore = trace().size();
    remote().updateBackupSetSizeDetails(c.online, c.user, "alice", Value::makeDictionary({{"size", Value(12)}}),
                                        c.update);
    // Nothing here waits on the clock; the table exchanges are bounded by it.
    remote().waitForBackgroundWork();
    tableWork.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(sets(), c.after) << trace();
    const bool traced = trace().find("Push Size CalCulation details for user:a@x.com profile:alice info {\"size\":12}",
                                     tracedBefore) != std::string::npos;
    EXPECT_EQ(traced, c.traced);
  }
  EXPECT_EQ(table("backupset").at(0).stringFor("cname"), "a@x.com");
  client->setStopOperation(true);
}

// Switched on from the monitor in the web-socket flow: the computer's row in
// the server's tables says it is on, with the profile's block state.
TEST_F(RemoteStartUpTest, SwitchedOnInTheWebSocketFlowTheRowIsRegisteredWithItsBlockState) {
  addProfile("alice", 1000, "a@x.com", "alices", true, Value::makeDictionary({{"remote_manage_websock_server", "yes"}}));
  const std::string marker = root_.at("/home/alice/.local/share/tarsel/KeepAlive");
  root_.writeFile(marker.substr(root_.path().size()), "");
  ASSERT_EQ(::lchown(marker.c_str(), 1000, 1000), 0);
  OperationQueue tableWork("tables");
  auto client = addStubClient("a@x.com", "alice", nullptr, nullptr, nullptr, &tableWork);
  struct Case {
    std::optional<int> block;
    const char* blc;
  };
  const Case cases[] = {{std::nullopt, "0"}, {1, "1"}, {0, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block ? std::to_string(*c.block) : "no block");
    const std::size_t before = table("userinformation").size();
    Value request = Value::makeDictionary({{"ChannelType", Value("EnableDisable")},
                                           {"UserName", Value("a@x.com")},
                                           {"Profile", Value("alice")}});
    if (c.block) request.set("block", Value(*c.block));
    remote().invokeConnectedChannels(client, request);
    // Nothing here waits on the clock; the table exchanges are bounded by it.
    remote().waitForBackgroundWork();
    tableWork.waitUntilAllOperationsAreFinished();
    const Value rows = table("userinformation");
    ASSERT_EQ(rows.size(), before + 1) << trace();
    const Value& row = rows.at(rows.size() - 1);
    EXPECT_EQ(row.stringFor("cname"), "a@x.com");
    EXPECT_EQ(row.stringFor("pname"), "alice");
    EXPECT_EQ(row.stringFor("dk"), "0");
    EXPECT_EQ(row.stringFor("status"), "1");
    EXPECT_EQ(row.stringFor("blc"), c.blc);
  }
  EXPECT_EQ(remote().clientOf("alice"), client);
  client->setStopOperation(true);
}

}  // namespace
}  // namespace tarsel::test

namespace tarsel::test {
namespace {

// Administrator channels: bob and carol are sub-accounts of "Acme", dave of
// "Other"; alice's account is personal and erin's follows the web-socket flow.
class AdminChannelsTest : public RemoteStartUpTest {
 protected:
  void SetUp() override {
    RemoteStartUpTest::SetUp();
    if (IsSkipped()) return;
    remote::AdministratorPropagation::Services a;
    a.registry = &registry_;
    a.installIdPath = root_.at("/var/lib/tarsel/AdminRemoteInstallDetails.plist");
    a.newInstallMarkerPath = root_.at("/var/lib/tarsel/NewInstall");
    adminPropagation_ = std::make_shared<remote::AdministratorPropagation>(std::move(a));
    addProfile("alice", 1000, "a@x.com", "alices", true);
    addProfile("bob", 1001, "b@x.com", "bobs", true, subAccountOf("Acme", "127.0.0.1"));
    addProfile("carol", 1002, "c@x.com", "carols", true, subAccountOf("Acme", "127.0.0.1"));
    addProfile("dave", 1003, "d@x.com", "daves", true, subAccountOf("Other", "127.0.0.1"));
    Value erin = subAccountOf("Acme", "127.0.0.1");
    erin.set("remote_manage_websock_server", Value("yes"));
    addProfile("erin", 1004, "e@x.com", "erins", true, erin);
    // Acme's stored document locks bob's first setting.
    stub_->control("POST", "/remote/store",
                   Value::makeDictionary(
                       {{"cname", Value("Acme_master_prop_serv_grp")},
                        {"content", Value(urlEncode::encodePerRequirement(gzipBase64(
                                        R"(<Admin><User id="b@x.com"><lock value="1"/></User></Admin>)")))}})
                       .toJson());
  }
  static Value subAccountOf(const std::string& parent, const std::string& server) {
    return Value::makeDictionary({{"Plan", Value("Business")},
                                  {"ParentAccount", Value(parent)},
                                  {"parent_remote_manage_server_https", Value(server)}});
  }
  // "uid pwd parent" of every token request of a sub-account.
  std::multiset<std::string> tokenRequests() const {
    std::multiset<std::string> out;
    for (const Value& r : stub_->requestsTo("/tarselent/api/token/getNSToken")) {
      const Value* f = r.get("form");
      out.insert(f->stringFor("uid") + " " + f->stringFor("pwd") + " " + f->stringFor("parent"));
    }
    return out;
  }
  std::size_t pullsOf(const std::string& cname) const {
    std::size_t n = 0;
    for (const Value& r : stub_->requestsTo("/sub"))
      if (r.stringFor("body").find("cname=" + cname + "&") != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> parents() const {
    std::vector<std::string> out;
    for (const auto& c : remote_->adminChannels()) out.push_back(c->parentAccountName());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(AdminChannelsTest, EachParentGetsOneChannelAndThePassGoesOnPastAProfileWhoseParentHasOne) {
  remote().startAdminChannel();
  EXPECT_EQ(tokenRequests(), (std::multiset<std::string>{"b@x.com bobs Acme", "c@x.com carols Acme",
                                                         "d@x.com daves Other"}));
  EXPECT_EQ(logins().size(), 0u) << "a sub-account asked with the parent's own form";
  // carol's profile came after bob's had made Acme's channel: she joined it,
  // and dave's later profile still got Other's.
  EXPECT_EQ(parents(), (std::vector<std::string>{"Acme", "Other"}));
  EXPECT_EQ(registry_.addedSubAccountsForParentAccount("Acme"), (UserDS::ProfileSet{"b@x.com", "c@x.com"}));
  EXPECT_NE(trace().find("Skipping admin channel for user e@x.com profile erin (new flow)"), std::string::npos);
  // Every profile pulled its parent's document; bob's lock came with it.
  EXPECT_EQ(pullsOf("Acme_master_prop_serv_grp"), 2u);
  const auto locks = remote::SettingLocks::readLockDetails("b@x.com");
  ASSERT_TRUE(locks) << trace();
  EXPECT_EQ(locks->integerFor("chk_cdp"), 1);
  EXPECT_FALSE(remote::SettingLocks::readLockDetails("c@x.com"));

  EXPECT_FALSE(remote().hasAdminOperationForParentWithOtherServer("Acme", "127.0.0.1"));
  EXPECT_TRUE(remote().hasAdminOperationForParentWithOtherServer("Acme", "10.1.1.1"));
  EXPECT_FALSE(remote().hasAdminOperationForParentWithOtherServer("Nobody", "10.1.1.1"));

  // The channel stays while a sub-account remains, and stops with the last.
  auto acme = remote().adminChannels()[0];
  remote().stopAdminChannelForUser("b@x.com", "bob");
  EXPECT_FALSE(acme->stopOperation());
  remote().stopAdminChannelForUser("c@x.com");
  EXPECT_TRUE(acme->stopOperation());
  EXPECT_EQ(parents(), (std::vector<std::string>{"Other"}));
  for (const char* secret : {"bobs", "carols", "daves"}) EXPECT_EQ(trace().find(secret), std::string::npos) << secret;
}

// The administrators' document pulls end at once when the layer stops, and
// nothing follows them: the pass builds no channel and visits no later
// profile, the lock pull writes no lock file, the pull after a network
// return pulls no later parent.
TEST_F(AdminChannelsTest, AStopEndsTheAdministratorsPullTheServerNeverAnswersAndNothingFollows) {
  struct Case {
    const char* name;
    bool channelsFirst;               // the pass has run already, building the channels
    std::function<void()> run;        // on a thread of its own
    std::function<void()> afterward;  // checks once it ended
  };
  const std::string acme = "Acme_master_prop_serv_grp";
  const std::string other = "Other_master_prop_serv_grp";
  std::size_t otherPulls = 0;
  const Case cases[] = {
      {"the pull of the pass at start", false, [&] { remote().startAdminChannel(); },
       [&] {
         EXPECT_TRUE(remote().adminChannels().empty()) << "a channel was built after the stop\n" << trace();
         EXPECT_EQ(tokenRequests(), (std::multiset<std::string>{"b@x.com bobs Acme"}))
             << "the pass went on to the later profiles";
         auto parsed = Value::fromJson(stub_->control("GET", "/remote/state", ""));
         const Value* registered = parsed ? parsed->get("admin_registrations") : nullptr;
         EXPECT_TRUE(!registered || registered->dictionary().empty()) << registered->toJson();
       }},
      {"the lock pull on login", true,
       [&] {
         remote().pullLockDetailsForUser("b@x.com", "bob");
         remote().waitForBackgroundWork();
       },
       [&] { EXPECT_FALSE(remote::SettingLocks::readLockDetails("b@x.com")) << "the lock file was written"; }},
      {"the pull after a network return", true, [&] { remote().checkForAdminPropagatedDataForAllUsers(); },
       [&] { EXPECT_EQ(pullsOf(other), otherPulls) << "the next parent was pulled after the stop"; }},
  };
  const std::string document = urlEncode::encodePerRequirement(
      gzipBase64(R"(<Admin><User id="b@x.com"><lock value="1"/></User></Admin>)"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->reset();
    stub_->control("POST", "/remote/store",
                   Value::makeDictionary({{"cname", Value(acme)}, {"content", Value(document)}}).toJson());
    registry_.removeAdminUser("Acme");
    registry_.removeAdminUser("Other");
    if (c.channelsFirst) {
      remote().startAdminChannel();
      ASSERT_EQ(parents(), (std::vector<std::string>{"Acme", "Other"})) << trace();
    }
    fs::remove(remote::SettingLocks::lockFilePath("b@x.com"));
    otherPulls = pullsOf(other);
    const std::size_t acmePulls = pullsOf(acme);
    holdLongPoll(acme);
    (void)remote();
    auto pull = std::async(std::launch::async, c.run);
    ASSERT_TRUE(eventually([&] { return pullsOf(acme) > acmePulls; }, 60s)) << trace();
    remote().stop();
    const bool ended = pull.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop left the pull waiting";
    if (!ended) (void)runClockUntil(clock_, [&] { return pull.wait_for(0s) == std::future_status::ready; }, 10min);
    pull.get();
    c.afterward();
    remote_.reset();
  }
}

TEST_F(AdminChannelsTest, AParentsNewServerIsWrittenForEverySubAccountProfileAndItsChannelRestarts) {
  std::vector<std::string> written;
  updateLoginDetails_ = [&](const std::string& user, const std::string& profile, const std::string& server) {
    written.push_back(user + " " + profile + " " + server);
  };
  remote().startAdminChannel();
  auto before = remote().adminChannels();
  ASSERT_EQ(parents(), (std::vector<std::string>{"Acme", "Other"}));
  // bob's sign-in brought Acme's new server.
  addProfile("bob", 1001, "b@x.com", "bobs", true, subAccountOf("Acme", "localhost"));
  remote().resetAdminChannelForAdmin("Acme", "b@x.com", "bob");
  EXPECT_EQ(written, (std::vector<std::string>{"b@x.com bob localhost", "c@x.com carol localhost"}));
  for (const auto& c : before)
    EXPECT_EQ(c->stopOperation(), c->parentAccountName() == "Acme") << c->parentAccountName();
  EXPECT_EQ(parents(), (std::vector<std::string>{"Acme", "Other"}));
  // bob's details name the new server: Acme's channel now works with it.
  EXPECT_TRUE(remote().hasAdminOperationForParentWithOtherServer("Acme", "127.0.0.1"));
  EXPECT_FALSE(remote().hasAdminOperationForParentWithOtherServer("Acme", "localhost"));
}

TEST_F(AdminChannelsTest, TheLockPullOnLoginRunsOnlyWithoutALockFile) {
  remote().startAdminChannel();
  ASSERT_TRUE(remote::SettingLocks::readLockDetails("b@x.com"));
  const std::size_t pulls = pullsOf("Acme_master_prop_serv_grp");
  remote().pullLockDetailsForUser("b@x.com", "bob");
  remote().waitForBackgroundWork();
  EXPECT_EQ(pullsOf("Acme_master_prop_serv_grp"), pulls) << "a lock file was there";
  fs::remove(remote::SettingLocks::lockFilePath("b@x.com"));
  remote().pullLockDetailsForUser("b@x.com", "bob");
  remote().waitForBackgroundWork();
  EXPECT_EQ(pullsOf("Acme_master_prop_serv_grp"), pulls + 1);
  EXPECT_TRUE(remote::SettingLocks::readLockDetails("b@x.com"));
  // alice's personal account pulls nothing.
  remote().pullLockDetailsForUser("a@x.com", "alice");
  remote().waitForBackgroundWork();
  EXPECT_EQ(pullsOf("Acme_master_prop_serv_grp"), pulls + 1);
}


TEST_F(AdminChannelsTest, ThePullAfterANetworkReturnFetchesEachParentsDocumentOnceForAllItsSubAccounts) {
  remote().startAdminChannel();
  ASSERT_EQ(parents(), (std::vector<std::string>{"Acme", "Other"}));
  const std::size_t acmePulls = pullsOf("Acme_master_prop_serv_grp");
  const std::size_t otherPulls = pullsOf("Other_master_prop_serv_grp");
  // Acme's document changed while the computer was offline: it now locks
  // carol's first setting and no longer bob's.
  stub_->control("POST", "/remote/store",
                 Value::makeDictionary(
                     {{"cname", Value("Acme_master_prop_serv_grp")},
                      {"content", Value(urlEncode::encodePerRequirement(gzipBase64(
                                      R"(<Admin><User id="b@x.com"><lock value="0"/></User>)"
                                      R"(<User id="c@x.com"><lock value="1"/></User></Admin>)")))}})
                     .toJson());
  remote().checkForAdminPropagatedDataForAllUsers();
  EXPECT_EQ(pullsOf("Acme_master_prop_serv_grp"), acmePulls + 1);
  EXPECT_EQ(pullsOf("Other_master_prop_serv_grp"), otherPulls + 1);
  const auto bob = remote::SettingLocks::readLockDetails("b@x.com");
  const auto carol = remote::SettingLocks::readLockDetails("c@x.com");
  ASSERT_TRUE(bob && carol) << trace();
  EXPECT_EQ(bob->integerFor("chk_cdp"), 0);
  EXPECT_EQ(carol->integerFor("chk_cdp"), 1);
  EXPECT_NE(trace().find("Attempting to pull admin data after network connectivity for parent account Acme ST "),
            std::string::npos);

  // With its channels stopped a parent is pulled no more.
  remote().stopAdminChannelForUser("d@x.com");
  remote().checkForAdminPropagatedDataForAllUsers();
  EXPECT_EQ(pullsOf("Other_master_prop_serv_grp"), otherPulls + 1);
  EXPECT_EQ(pullsOf("Acme_master_prop_serv_grp"), acmePulls + 2);
}

}  // namespace
}  // namespace tarsel::test
