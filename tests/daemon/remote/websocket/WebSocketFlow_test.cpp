// The remote client's web-socket flow against the stub server's tables
// (wss): the registration record and the row read, names lower-cased only in
// copies, the dashboard status with its alive state and alert codes, the
// operation-status notices, the undelivered status kept for the next
// reconnection, the server copies into the tables and the adopted device's
// push.

#include <mutex>
#include <thread>

#include "daemon/core/accounts/ProfileStatusFile.h"
#include "daemon/remote/channels/ChannelRequestHandler.h"
#include "daemon/remote/channels/ConnectedChannels.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "daemon/remote/websocket/WebSocketProtocol.h"
#include "daemon/schedule_logs/reports/RemoteDashboardLogs.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/websocket/StubTables.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;
using remote::ClientParams;
using remote::ConnectedChannels;

class NoMonitors final : public MonitorMessageService {
 public:
  void toMonitors(const Value&, long, const std::optional<std::string>&) override {}
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
};

class WebSocketFlowTest : public HttpTest {
 protected:
  void SetUp() override {
    startStub();
    tables_ = stubTableTransport(clock_, io_, sockets_, pki_.rootFile, [this](std::function<void()> work) {
      work_.addOperation(std::move(work), "tableWrite");
    });
  }
  ~WebSocketFlowTest() override {
    for (auto& c : made_) c->setStopOperation(true);
    work_.waitUntilAllOperationsAreFinished();
  }
  ClientParams params(const std::string& user, const std::string& parent, const std::string& profile = "bob") {
    ClientParams p;
    p.userName = user;
    p.profileName = profile;
    p.server = "127.0.0.1";
    p.port = std::to_string(stub_->port());
    p.machineId = "M1";
    p.machineName = "box";
    p.nickname = "desk";
    p.parentName = parent;
    p.pollingFlow = false;
    p.serverTime = urlEncode::encryptServerTime(std::int64_t{1700000000});
    return p;
  }
  // `more` adds services to the usual ones.
  std::shared_ptr<ConnectedChannels> client(ClientParams p,
                                            const std::function<void(ConnectedChannels::Services&)>& more = {}) {
    ConnectedChannels::Services s;
    s.clock = &clock_;
    s.loop = &loop_.runLoop();
    s.monitors = &monitors_;
    s.work = &work_;
    s.webSocketIo = &io_;
    s.webSocketQueue = &sockets_;
    s.tables = tables_;
    s.webSocketTrust.caFile = pki_.rootFile;
    s.notifications = &center_;
    s.registered = [this](const std::string& user, const std::string& profile) {
      std::lock_guard lock(mu_);
      registered_.push_back(user + "/" + profile);
    };
    s.lastBackupStatusPath = [this](const std::string& user) {
      return root_.at("/var/lib/tarsel/users/" + user + "/LastBackupStatus.txt");
    };
    s.keepAliveMarker = [this](const std::string&) { return marker_.load(); };
    s.blocked = [this](const std::string&) { return blocked_.load(); };
    if (more) more(s);
    auto made = std::make_shared<ConnectedChannels>(std::move(s), std::move(p));
    made_.push_back(made);
    return made;
  }
  Value state() const {
    auto parsed = Value::fromJson(stub_->control("GET", "/ws/state", ""));
    return parsed ? *parsed : Value();
  }
  Value table(const std::string& name) const {
    const Value s = state();
    const Value* t = s.get("tables") ? s.get("tables")->get(name) : nullptr;
    return t ? *t : Value::makeArray();
  }
  std::vector<Value> connections(const std::string& kind) const {
    std::vector<Value> out;
    const Value s = state();
    if (const Value* c = s.get("connections"))
      for (const Value& conn : c->array())
        if (conn.stringFor("kind") == kind) out.push_back(conn);
    return out;
  }
  std::string remoteTrace() const {
    const std::string path = "/var/lib/tarsel/logs/RemoteTrace.log";
    return root_.exists(path) ? root_.readFile(path) : "";
  }

  VirtualClock clock_;
  DispatchQueue loop_{"remote", &clock_};
  DispatchQueue sockets_{"remoteSockets", &clock_};
  WebSocketIo io_;
  OperationQueue work_{"work"};
  NotificationCenter center_;
  NoMonitors monitors_;
  std::shared_ptr<const remote::TableTransport> tables_;
  std::vector<std::shared_ptr<ConnectedChannels>> made_;
  std::atomic<bool> marker_{true};
  std::atomic<bool> blocked_{false};
  std::mutex mu_;
  std::vector<std::string> registered_;
};

// The client's own names stay as the login gave them (a lowered user name
// would no longer equal the login's "Username"); the table address and the
// rows use lower-cased copies.
TEST_F(WebSocketFlowTest, NamesAreLowerCasedOnlyInCopies) {
  auto c = client(params("Bob@X.com", "Admin@X.com"));
  c->registerMacUsingWebSocketConnectionWithDictionary(std::nullopt);
  EXPECT_EQ(c->userName(), "Bob@X.com");
  EXPECT_EQ(c->getAname(), "Admin@X.com");
  EXPECT_EQ(c->fetchWebSocketURLForDBReadWrite(), "wss://127.0.0.1:" + std::to_string(stub_->port()) +
                                                      "/ws/vexlonotifydb/" + remote::webSocketURLForm("admin@x.com") +
                                                      "/");
  const Value rows = table("userinformation");
  ASSERT_EQ(rows.size(), 1u) << rows.toJson();
  const Value& row = rows.at(0);
  const std::pair<const char*, const char*> expected[] = {
      {"cname", "bob@x.com"}, {"aname", "admin@x.com"}, {"pname", "bob"}, {"mid", "M1"}, {"ver", "vexlo006"},
      {"hname", "box"}, {"nname", "desk"}, {"os", "mac"}, {"ct", "0"}, {"alert", ""}, {"la", ""}, {"sf", ""},
      {"status", "1"}, {"blc", ""}, {"dk", ""}, {"AddField4", "0"}, {"appname", ""}, {"hip", ""}, {"dedup", "no"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(row.stringFor(key, "(missing)"), value) << key;
  EXPECT_TRUE(row.contains("appver") && row.contains("lip")) << row.toJson();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(registered_, std::vector<std::string>{"Bob@X.com/bob"});
  }
  // The row read back: one "pkey" read of the same account's table.
  bool read = false;
  for (const Value& t : connections("table"))
    for (const Value& f : t.get("frames")->array())
      read = read || (f.stringFor("channeltype") == "read" && f.stringFor("operation") == "pkey" &&
                      f.stringFor("cname") == "bob@x.com" && f.stringFor("aname") == "admin@x.com");
  EXPECT_TRUE(read);
  EXPECT_NE(remoteTrace().find("read from userinformation table {\"content\":[{"), std::string::npos) << remoteTrace();

  // Switching off announces "dk" "1" and gets the added keys too.
  c->registerMacUsingWebSocketConnectionWithDictionary(c->registrationRecord(false));
  const Value after = table("userinformation");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at(1).stringFor("dk"), "1");
  EXPECT_EQ(after.at(1).stringFor("AddField4"), "0");
}

// "at" is the decoded server time and the state of the marker and the block;
// the alert list is the Base64 JSON of the profile's codes, " " without any.
TEST_F(WebSocketFlowTest, DashboardStatusCarriesTheAliveStateAndTheAlertCodes) {
  auto c = client(params("bob@x.com", "admin@x.com"));
  struct Case {
    bool marker, blocked, lastActivity;
    std::vector<int> codes;
    std::string at;
  };
  const Case cases[] = {
      {true, false, false, {}, "1700000000_0"},
      {false, false, true, {201}, "1700000000_1"},
      {true, true, false, {109, 203}, "1700000000_2"},
      {false, true, true, {}, "1700000000_3"},
  };
  std::size_t n = 0;
  for (const Case& k : cases) {
    (void)ProfileStatusFile::remove("bob");
    for (int code : k.codes) ASSERT_TRUE(ProfileStatusFile::writeAlert("bob", code, true).isOk());
    marker_ = k.marker;
    blocked_ = k.blocked;
    c->updateBackupStatusInDashboard("1_Backup failed", 5, k.lastActivity);
    const Value rows = table("userinformation");
    ASSERT_EQ(rows.size(), ++n);
    const Value& row = rows.at(n - 1);
    EXPECT_EQ(row.stringFor("at"), k.at);
    EXPECT_EQ(row.stringFor("lbs"), "1_Backup failed");
    EXPECT_EQ(row.contains("la"), k.lastActivity);
    if (k.lastActivity) {
      EXPECT_EQ(row.stringFor("la"), "1700000000");
    }
    if (k.codes.empty()) {
      EXPECT_EQ(row.stringFor("alert"), " ");
      continue;
    }
    const auto json = remote::strictBase64Decode(row.stringFor("alert"));
    ASSERT_TRUE(json);
    auto list = Value::fromJson(*json);
    ASSERT_TRUE(list && list->isArray()) << *json;
    ASSERT_EQ(list->size(), k.codes.size());
    for (std::size_t i = 0; i < k.codes.size(); ++i) {
      EXPECT_EQ(list->at(i).integerFor("errcode"), k.codes[i]);
      EXPECT_EQ(list->at(i).integerFor("type"), k.codes[i] / 100);
    }
  }
}

// A status the server did not take: kept for the next reconnection unless it
// reported an operation still running or was itself a repeat.
TEST_F(WebSocketFlowTest, AnUndeliveredStatusIsKeptForTheNextReconnection) {
  auto c = client(params("bob@x.com", "admin@x.com"));
  const std::string kept = "/var/lib/tarsel/users/bob@x.com/LastBackupStatus.txt";
  struct Case {
    int progress;
    bool stored;
  };
  for (const Case& k : {Case{ConnectedChannels::kStatusInProgress, false}, Case{ConnectedChannels::kRepeatedStatus, false},
                        Case{5, true}}) {
    // An answer that is no JSON is not tried again: the call fails at once.
    stub_->control("POST", "/ws/table-script", R"({"replies": [{"text": "bm90IGpzb24="}]})");
    c->updateBackupStatusInDashboard("0_Completed", k.progress, false);
    EXPECT_EQ(root_.exists(kept), k.stored) << k.progress;
  }
  EXPECT_EQ(root_.readFile(kept), "0_Completed");
  EXPECT_NE(remoteTrace().find("error while updating last backup for user : bob@x.com"), std::string::npos);
  EXPECT_NE(remoteTrace().find("Could not update Interactive backup status for remote manage"), std::string::npos);

  // The repeat after a reconnection sends the kept text; the file stays.
  c->updateLastBackupStatusInDashboard();
  ASSERT_TRUE(eventually([&] {
    const Value rows = table("userinformation");
    return rows.size() == 1 && rows.at(0).stringFor("lbs") == "0_Completed";
  }));
  work_.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(root_.exists(kept));
  EXPECT_NE(remoteTrace().find("SuccessFully updated last backup status for user : bob@x.com"), std::string::npos);
}

// A backup of the pipeline puts its status into the account's dashboard row
// as the record "<server time>_<state>_<0|1>" ("3" while it runs, then its
// status code); nothing goes as a long-poll push. A final record the table
// did not take is kept, and sent as "lbs" with the next reconnection.
TEST_F(WebSocketFlowTest, ABackupsStatusReachesTheDashboardRowAsItsRecord) {
  auto c = client(params("bob@x.com", "admin@x.com"));
  struct OneClient final : RemoteDashboard {
    std::shared_ptr<ConnectedChannels> client;
    std::shared_ptr<RemoteProgressChannels> channelsForProfile(const std::string& profile) const override {
      return profile == "bob" ? client : nullptr;
    }
  };
  auto dashboard = std::make_shared<OneClient>();
  dashboard->client = c;
  auto logsOf = [&](std::int32_t operationType) {
    RemoteDashboardLogs::Services s;
    s.clock = &clock_;
    s.dashboard = dashboard;
    RemoteDashboardLogs::Facts f;
    f.operationType = operationType;
    f.userName = "bob@x.com";
    f.profile = "bob";
    return std::make_unique<RemoteDashboardLogs>(std::move(s), std::move(f));
  };
  auto lbs = [&] {
    std::vector<std::string> out;
    const Value rows = table("userinformation");
    for (const Value& row : rows.array()) out.push_back(row.stringFor("lbs"));
    return out;
  };
  auto local = logsOf(1);
  local->createDashboardLogs();
  work_.waitUntilAllOperationsAreFinished();
  local->completeWithStatus(2);
  work_.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(lbs(), (std::vector<std::string>{"1700000000_3_1", "1700000000_2_1"}));
  EXPECT_TRUE(stub_->requestsTo("/push").empty());

  // The table refuses the final record of an online backup: it is kept, and
  // the next reconnection sends it.
  const std::string kept = "/var/lib/tarsel/users/bob@x.com/LastBackupStatus.txt";
  stub_->control("POST", "/ws/table-script", R"({"replies": [{"text": "bm90IGpzb24="}]})");
  logsOf(0)->completeWithStatus(0);
  work_.waitUntilAllOperationsAreFinished();
  ASSERT_TRUE(root_.exists(kept)) << remoteTrace();
  EXPECT_EQ(root_.readFile(kept), "1700000000_0_0");
  c->updateLastBackupStatusInDashboard();
  work_.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(lbs().back(), "1700000000_0_0");
}

// A client made by a reset knows the account's user groups the replaced
// client's socket had, before its own socket tells them again: a setting
// propagated to one of them in between is not taken for another group's.
TEST_F(WebSocketFlowTest, AResetClientKeepsTheGroupsOfTheClientItReplaces) {
  const auto parserFor = [this](ConnectedChannels::Services& s) {
    s.webSocketParser = [this](ConnectedChannels& owner) -> std::shared_ptr<remote::WebSocketMessageHandler> {
      remote::WebSocketMessageParser::Services ps;
      ps.clock = &clock_;
      ps.accounts = std::make_shared<RealAccounts>();
      ps.owner = owner.weak_from_this();
      return std::make_shared<remote::WebSocketMessageParser>(
          std::move(ps), remote::WebSocketMessageParser::Identity{owner.userName(), "", owner.profileName(), "M1", "box"});
    };
  };
  auto before = client(params("bob@x.com", "admin@x.com"), parserFor);
  EXPECT_TRUE(before->groupNames().empty()) << "no socket, no parser";
  before->startWebsocketChannel();
  EXPECT_TRUE(before->groupNames().empty());

  ClientParams p = params("bob@x.com", "admin@x.com");
  p.currentGroups = {"Finance", "Design"};
  auto after = client(p, parserFor);
  after->startWebsocketChannel();
  EXPECT_EQ(after->groupNames(), (std::set<std::string>{"Design", "Finance"}));
  before->setStopOperation(true);
  after->setStopOperation(true);
}

// Which notices a client takes, and what a backup status and an alert
// registration leave in the profile's status record.
TEST_F(WebSocketFlowTest, OperationStatusNoticesOfTheClientsProfileOrAccountOnly) {
  auto c = client(params("bob@x.com", "admin@x.com"));
  auto orphan = client(params("solo@x.com", "", "solo"));
  auto notice = [](const std::string& user, const std::string& profile, const std::string& type, Value data) {
    return Value::makeDictionary({{"UserName", user}, {"ProfileName", profile}, {"Type", type}, {"Data", data}});
  };
  const Value failed = Value::makeDictionary(
      {{"Status", "1_Backup failed"}, {"AlertString", "Destination drive is not connected"}});
  struct Case {
    std::shared_ptr<ConnectedChannels> to;
    Value info;
    std::size_t rows;  // rows of "userinformation" after it
  };
  const Case cases[] = {
      {c, notice("other@x.com", "carol", "BackupStatus", failed), 0},  // another account and profile
      {orphan, notice("solo@x.com", "solo", "LastActivity", Value()), 0},  // no administrator dashboard
      {c, notice("other@x.com", "bob", "BackupStatus", failed), 1},  // the same profile
      {c, notice("bob@x.com", "bob", "RegisterAlerts",
                 Value::makeArray({Value::makeDictionary({{"AlertString", "There are no scheduled jobs"},
                                                          {"AlertOperation", true}})})),
       2},
  };
  for (const Case& k : cases) {
    k.to->logOperationStatus(k.info);
    work_.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(table("userinformation").size(), k.rows) << k.info.toJson();
  }
  EXPECT_EQ(ProfileStatusFile::alertCodes("bob"), (std::vector<int>{109, 203}));
  EXPECT_EQ(ProfileStatusFile::lastBackupStatus("bob"), "1700000000_1_Backup failed");
  EXPECT_FALSE(ProfileStatusFile::exists("solo"));
  EXPECT_FALSE(ProfileStatusFile::exists("carol"));
  const Value rows = table("userinformation");
  EXPECT_EQ(rows.at(0).stringFor("la"), "1700000000") << "a backup status is a last activity";
  EXPECT_FALSE(rows.at(1).contains("la")) << "an alert registration is not";

  // A success removes the backup's alert; the monitor's stays.
  c->logOperationStatus(notice("bob@x.com", "bob", "BackupStatus", Value::makeDictionary({{"Status", "0_Completed"}})));
  work_.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ProfileStatusFile::alertCodes("bob"), (std::vector<int>{203}));
}

// The adopted device: at most three attempts, 2 s apart; without a server
// time nothing is sent and the push is still reported.
TEST_F(WebSocketFlowTest, TheAdoptedDevicePushTriesThreeTimesAndNeedsAServerTime) {
  const Value adoption = Value::makeDictionary(
      {{"uid", "OLD-MAC"}, {"Profile", "olduser"}, {"device_id", "D9"}, {"dtime", "1699999999"}});
  auto c = client(params("bob@x.com", "admin@x.com"));
  EXPECT_EQ(c->createWebsockURL(adoption), "wss://127.0.0.1:" + std::to_string(stub_->port()) + "/ws/vexlonotify/" +
                                               remote::webSocketURLForm("admin@x.com") + "/" +
                                               remote::webSocketURLForm("bob@x.com") + "/" +
                                               remote::webSocketURLForm("OLD-MAC_olduser") + "/");
  // Each attempt ends without an answer (here: the bound of the exchange
  // passes on the test's clock).
  auto count = [&](const std::string& text) {
    const std::string trace = remoteTrace();
    std::size_t n = 0;
    for (std::size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++n;
    return n;
  };
  std::atomic<bool> done{false};
  std::thread push([&] {
    c->pushDeviceInfoViaWebsocketOnMachineAdoptForDevice(adoption, 0);
    done = true;
  });
  EXPECT_TRUE(runClockUntil(clock_, [&] { return done.load(); }));
  push.join();
  EXPECT_EQ(count("Adopt Message sent :{\"channeltype\":\"adopt\",\"content\":[{\"did\":\"5c0bD94b5z\""), 3u)
      << remoteTrace();
  EXPECT_EQ(count("Error  while Pushing device info"), 3u);
  EXPECT_GE(clock_.uptime(), 4s) << "2 s before each repeated attempt";
  EXPECT_EQ(count("Pushed device info:"), 0u) << "every attempt failed";

  auto noTime = params("bob@x.com", "admin@x.com");
  noTime.serverTime.reset();
  auto idle = client(noTime);
  idle->pushDeviceInfoViaWebsocketOnMachineAdoptForDevice(adoption, 0);
  EXPECT_EQ(count("Adopt Message sent"), 3u) << "nothing sent without a server time";
  EXPECT_EQ(count("Pushed device info:"), 1u);
}

// The adopted computer's documents from the server's "all" table reach this
// client's console handler (the adopted profile and machine of this account
// only); an answer that reports no record changes nothing.
TEST_F(WebSocketFlowTest, TheAdoptedSettingsPullAppliesTheAdoptedComputersRowsThroughTheParser) {
  class Recorded final : public remote::ChannelRequestHandler {
   public:
    void parseData(const Value& data, const std::optional<std::string>& kind) override {
      std::lock_guard lock(mu);
      got.push_back(kind.value_or("") + " " + data.toJson());
    }
    std::optional<Value> parseWebSockData(const Value&, const std::optional<std::string>&) override {
      return std::nullopt;
    }
    std::mutex mu;
    std::vector<std::string> got;
  };
  auto handler = std::make_shared<Recorded>();
  const auto row = [](const char* json) {
    auto v = Value::fromJson(json);
    return v ? *v : Value();
  };
  const auto seed = [&](const std::string& name, const Value& records) {
    stub_->control("POST", "/ws/tables", Value::makeDictionary({{"table", name}, {"records", records}}).toJson());
  };
  seed("settings", Value::makeArray({row(R"({"cname": "bob@x.com", "pname": "olduser", "mid": "OLD-MAC",
                                             "txt_mpc": "old-pc", "chk_noti": "1"})"),
                                     row(R"({"cname": "bob@x.com", "pname": "other", "mid": "M7", "chk_noti": "0"})")}));
  seed("scheduler", Value::makeArray({row(R"({"cname": "bob@x.com", "pname": "olduser", "mid": "OLD-MAC",
                                              "bksetname": "LocalBackupSet_olduser", "freq": "Daily"})")}));

  auto c = client(params("Bob@x.com", ""), [&](ConnectedChannels::Services& s) {
    s.requestHandlers = [handler](ConnectedChannels&) { return handler; };
    s.webSocketParser = [this](ConnectedChannels& owner) -> std::shared_ptr<remote::WebSocketMessageHandler> {
      remote::WebSocketMessageParser::Services ps;
      ps.clock = &clock_;
      ps.accounts = std::make_shared<RealAccounts>();
      ps.owner = owner.weak_from_this();
      return std::make_shared<remote::WebSocketMessageParser>(
          std::move(ps), remote::WebSocketMessageParser::Identity{owner.userName(), "", owner.profileName(), "M1", "box"});
    };
  });
  c->startWebsocketChannel();
  c->pullAllSettingsOnBucketAdoptionForProfileFromDB("olduser", "OLD-MAC");
  {
    std::lock_guard lock(handler->mu);
    ASSERT_EQ(handler->got.size(), 2u) << remoteTrace();
    EXPECT_NE(handler->got[0].find("settings "), std::string::npos);
    EXPECT_NE(handler->got[0].find("\"chk_noti\":\"1\""), std::string::npos) << handler->got[0];
    EXPECT_EQ(handler->got[0].find("old-pc"), std::string::npos) << "the nickname stays this computer's";
    EXPECT_NE(handler->got[1].find("\"bksetname\":\"LocalBackupSet_bob\""), std::string::npos) << handler->got[1];
  }
  // The read named this account (as the server spells it) and the adopted computer.
  bool asked = false;
  for (const Value& conn : connections("table"))
    for (const Value& f : conn.get("frames") ? conn.get("frames")->array() : std::vector<Value>{})
      if (f.stringFor("table") == "all") {
        asked = true;
        EXPECT_EQ(f.stringFor("cname"), "bob@x.com");
        EXPECT_EQ(f.stringFor("pname"), "olduser");
        EXPECT_EQ(f.stringFor("mid"), "OLD-MAC");
        EXPECT_EQ(f.stringFor("operation"), "custom");
      }
  EXPECT_TRUE(asked) << state().toJson();

  // No record: nothing more is applied.
  stub_->control("POST", "/ws/table-script",
                 Value::makeDictionary({{"replies", Value::makeArray({Value::makeDictionary(
                                                      {{"text", urlEncode::base64EncodeData(
                                                                    R"({"content": [{"output": "db record not found"}]})")}})})}})
                     .toJson());
  c->pullAllSettingsOnBucketAdoptionForProfileFromDB("olduser", "OLD-MAC");
  std::lock_guard lock(handler->mu);
  EXPECT_EQ(handler->got.size(), 2u);
  EXPECT_NE(remoteTrace().find("DB record not found for pullAllSettings On device Adoption from DB"), std::string::npos);
}

}  // namespace
}  // namespace tarsel::test
