// The built TarselDaemon in the web-socket flow: bob's login details say
// "remote_manage_websock_server" "yes" and name a parent account, so his
// remote client registers the computer in the server's "userinformation"
// table, reads its row back and opens the notification socket with the
// sub-account's headers. The server is the stub server (wss).
#include <sys/stat.h>

#include <filesystem>

#include "daemon/remote/websocket/WebSocketProtocol.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "tests/programs/StubKeyTable.h"
#include "tests/programs/UsersKeptApartFixture.h"
#include "tests/support/SocketClient.h"
#include "tests/support/StubServer.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::kBob;

constexpr const char* kMachine = "MAC-1";

class RemoteWebSocketFlowProgram : public test::UsersKeptApartFixture {
 protected:
  void SetUp() override {
    UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    web.start(root, {"RemoteManageServerPort"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/RootMachineInfo.plist"),
                               Value::makeDictionary({{"machineId", Value(kMachine)}}))
                    .isOk());
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"bob", Value::makeDictionary({{"account", Value("Bob@X.com")},
                                                                                     {"credential", Value("c")},
                                                                                     {"confirmed", Value(true)}})}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    const std::string home = root.at("home/bob");
    const std::string path = home + "/.local/share/tarsel/LastUserLoginDetails.plist";
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path,
                               Value::makeDictionary({{"isVexlo", Value(true)},
                                                      {"Username", Value("Bob@X.com")},
                                                      {"TarselUsername", Value("Bob@X.com")},
                                                      {"ParentAccount", Value("Admin@X.com")},
                                                      {"Password", Value(MervoExtension::encryptedString("bobs-pw"))},
                                                      {"remote_manage_server_https", Value("127.0.0.1")},
                                                      {"remote_manage_websock_server", Value("yes")}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    for (fs::path p = path; p.string().size() > home.size(); p = p.parent_path())
      ASSERT_EQ(::lchown(p.c_str(), kBob, kBob), 0) << p;
    // The console asks who this computer is as soon as the socket opens.
    stub->control("POST", "/ws/notify-script",
                  R"({"on_connect": [{"channeltype": "timeout", "content": "30"},
                                     {"bid": "B7", "channeltype": "info", "content": {"setting": "1", "firstcall": 1}}]})");
  }
  Value wsState() const {
    auto parsed = Value::fromJson(stub->control("GET", "/ws/state", ""));
    return parsed ? *parsed : Value();
  }
  std::vector<Value> connectionsOf(const std::string& kind) const {
    std::vector<Value> out;
    const Value state = wsState();
    if (const Value* c = state.get("connections"))
      for (const Value& conn : c->array())
        if (conn.stringFor("kind") == kind) out.push_back(conn);
    return out;
  }
  std::string remoteTrace() const {
    return root.exists("var/lib/tarsel/logs/RemoteTrace.log") ? root.readFile("var/lib/tarsel/logs/RemoteTrace.log")
                                                              : "";
  }

  // bob's settings file holding one partial exclusion, "old"; its path.
  std::string bobsSettings() {
    const std::string settings = root.at("home/bob/.local/share/tarsel/appDefaultSettings.plist");
    fs::create_directories(fs::path(settings).parent_path());
    EXPECT_TRUE(writePlistFile(settings, Value::makeDictionary({{"Bob@X.com", Value::makeDictionary(
                                                                                  {{"Partial File Exclusion",
                                                                                    Value::makeDictionary({{"old", Value(true)}})}})}}))
                    .isOk());
    EXPECT_EQ(::lchown(settings.c_str(), kBob, kBob), 0);
    return settings;
  }
  static Value partialExclusions(const std::string& settings) {
    auto v = readPlistFile(settings);
    const Value* entry = v ? v->get("Bob@X.com") : nullptr;
    const Value* list = entry ? entry->get("Partial File Exclusion") : nullptr;
    return list ? *list : Value();
  }

  test::StubKeyTable web;
  std::unique_ptr<test::StubServer>& stub = web.stub;
};

TEST_F(RemoteWebSocketFlowProgram, RegistersReadsTheRowOpensTheSubAccountsSocketAndAnswersTheConsole) {
  const int port = startDaemon(web.keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  // The registration: one full record in "userinformation", names lower-cased.
  ASSERT_TRUE(test::eventually([&] {
    const Value state = wsState();
    const Value* t = state.get("tables");
    return t && t->get("userinformation") && t->get("userinformation")->size() > 0;
  }, std::chrono::seconds(60))) << remoteTrace();
  const Value state = wsState();
  const Value rows = *state.get("tables")->get("userinformation");
  const Value& row = rows.at(0);
  EXPECT_EQ(row.stringFor("cname"), "bob@x.com");
  EXPECT_EQ(row.stringFor("aname"), "admin@x.com");
  EXPECT_EQ(row.stringFor("pname"), "bob");
  EXPECT_EQ(row.stringFor("mid"), kMachine);
  EXPECT_EQ(row.stringFor("ver"), "vexlo006");
  EXPECT_EQ(row.stringFor("os"), "mac");
  EXPECT_EQ(row.stringFor("status"), "1");
  EXPECT_EQ(row.stringFor("AddField4"), "0");
  EXPECT_EQ(row.stringFor("dedup"), "no");
  for (const char* key : {"hname", "nname", "ct", "alert", "la", "sf", "blc", "dk", "appname", "appver", "lip", "hip"})
    EXPECT_TRUE(row.contains(key)) << key << " " << row.toJson();

  // The row read back, on the account's table address.
  ASSERT_TRUE(test::eventually([&] {
    return remoteTrace().find("read from userinformation table {") != std::string::npos;
  }, std::chrono::seconds(30))) << remoteTrace();
  // The propagation stored for the account is read on its "prop" address.
  bool pkeyRead = false;
  bool propagationRead = false;
  const std::string account = "/ws/vexlonotifydb/" + remote::webSocketURLForm("admin@x.com") + "/";
  ASSERT_TRUE(test::eventually([&] { return connectionsOf("table").size() >= 2; }, std::chrono::seconds(30)))
      << remoteTrace();
  for (const Value& t : connectionsOf("table")) {
    const std::string path = t.stringFor("path");
    EXPECT_TRUE(path == account || path == account + "prop/") << path;
    for (const Value& f : t.get("frames")->array()) {
      if (f.stringFor("channeltype") == "read" && f.stringFor("operation") == "pkey" &&
          f.stringFor("table") == "userinformation" && f.stringFor("cname") == "bob@x.com")
        pkeyRead = true;
      if (path == account + "prop/" && f.stringFor("channeltype") == "read" && f.stringFor("operation") == "custom" &&
          f.stringFor("cname") == "Bob@X.com")
        propagationRead = true;
    }
  }
  EXPECT_TRUE(pkeyRead);
  EXPECT_TRUE(propagationRead) << wsState().toJson();

  // The notification socket: the parent's and the sub-account's parts, the
  // headers in order with "cnameb64" last.
  ASSERT_TRUE(test::eventually([&] { return !connectionsOf("notify").empty(); }, std::chrono::seconds(30)))
      << remoteTrace();
  const Value socket = connectionsOf("notify").at(0);
  EXPECT_EQ(socket.stringFor("path"), "/ws/vexlonotify/" + remote::webSocketURLForm("admin@x.com") + "/" +
                                          remote::webSocketURLForm("bob@x.com") + "/" +
                                          remote::webSocketURLForm(std::string(kMachine) + "_bob") + "/");
  std::vector<std::string> names;
  for (const Value& h : socket.get("headers")->array()) {
    const std::string n = h.at(0).asString();
    if (n == "client" || n == "cname" || n == "pname" || n == "aname" || n == "mid" || n == "anameb64" || n == "st" ||
        n == "cnameb64")
      names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"client", "cname", "pname", "aname", "mid", "anameb64", "st", "cnameb64"}));

  // The console's "info" is answered on the socket with its "bid".
  ASSERT_TRUE(test::eventually([&] {
    for (const Value& conn : connectionsOf("notify"))
      for (const Value& f : conn.get("frames")->array())
        if (f.stringFor("bid") == "B7" && f.stringFor("channeltype") == "info" && f.contains("content")) return true;
    return false;
  }, std::chrono::seconds(30))) << remoteTrace() << wsState().toJson();
  for (const char* secret : {"bobs-pw"}) EXPECT_EQ(remoteTrace().find(secret), std::string::npos);
  EXPECT_TRUE(daemonRuns());
}

// bob changes his settings on this computer: his monitor tells the daemon,
// and the change lands in the server's "settings" table, where a console
// opened later reads it (this flow has no browser channels to carry it).
TEST_F(RemoteWebSocketFlowProgram, ASettingsChangeOnTheComputerLandsInTheServersSettingsTable) {
  const std::string settings = bobsSettings();
  ASSERT_FALSE(HasFailure());
  const int port = startDaemon(web.keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  ASSERT_TRUE(test::eventually([&] { return !connectionsOf("notify").empty(); }, std::chrono::seconds(60)))
      << remoteTrace();
  const auto settingsRows = [&] {
    std::vector<Value> out;
    const Value state = wsState();
    const Value* t = state.get("tables") ? state.get("tables")->get("settings") : nullptr;
    if (t)
      for (const Value& row : t->array())
        if (row.stringFor("cname") == "bob@x.com" && row.stringFor("pname") == "bob") out.push_back(row);
    return out;
  };
  // The start-up copy of his documents is in the tables first.
  ASSERT_TRUE(test::eventually([&] { return !settingsRows().empty(); }, std::chrono::seconds(60))) << remoteTrace();
  const std::size_t before = settingsRows().size();
  (void)test::socketClientFrames(
      kBob, static_cast<std::uint16_t>(port),
      std::vector<std::string>{
          R"({"type":"PingFromMonitor","data":{"profileName":"bob","tarselUserName":"Bob@X.com"}})",
          R"({"type":"RemoteManage","data":{"ChannelType":"Settings","UserName":"Bob@X.com","Profile":"bob"}})"},
      "NoSuchAnswer", std::nullopt, "2");
  ASSERT_TRUE(test::eventually([&] { return settingsRows().size() > before; }, std::chrono::seconds(30)))
      << remoteTrace() << wsState().toJson();
  // The row carries his settings document: his partial exclusion "old".
  const Value row = settingsRows().back();
  EXPECT_EQ(row.stringFor("mid"), kMachine);
  EXPECT_EQ(row.stringFor("lst_partexclude"), "old1\r\n") << row.toJson();
  EXPECT_TRUE(daemonRuns());
}

// Another computer of the account adopted this one: the console's "adopt"
// names this computer's device id, and the daemon stops the account's
// operations here and marks the account as adopted.
TEST_F(RemoteWebSocketFlowProgram, AnAdoptionNamingThisComputersDeviceMarksTheAccountAdopted) {
  const std::string info = root.at("var/lib/tarsel/users/Bob@X.com/DeviceInfo.plist");
  fs::create_directories(fs::path(info).parent_path());
  ASSERT_TRUE(writePlistFile(info, Value::makeDictionary({{"device_id", Value("dev-42")}})).isOk());
  stub->control("POST", "/ws/notify-script",
                R"({"on_connect": [{"channeltype": "timeout", "content": "30"},
                                   {"channeltype": "adopt", "content": [{"did": "dev-7"}]},
                                   {"channeltype": "adopt", "content": [{"did": "dev-42"}]}]})");
  const int port = startDaemon(web.keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  ASSERT_TRUE(test::eventually([&] { return root.exists("var/lib/tarsel/users/Bob@X.com/MachineAdoptStatus.plist"); },
                               std::chrono::seconds(60)))
      << remoteTrace() << daemonTrace();
  const std::string trace = remoteTrace();
  EXPECT_NE(trace.find("Found deviceID:dev-42 matches current deviceId :dev-42"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Found deviceID:dev-7"), std::string::npos) << trace;
  EXPECT_TRUE(daemonRuns());
}

// The console propagates a setting to the account: a "policy" content whose
// field is newer than the time stored for it is applied to bob's files, and
// its time recorded in his store (root's, outside his home).
TEST_F(RemoteWebSocketFlowProgram, APolicyContentAppliesItsNewerFieldsAndRecordsTheirTimes) {
  const std::string settings = bobsSettings();
  ASSERT_FALSE(HasFailure());
  stub->control("POST", "/ws/notify-script",
                R"({"on_connect": [{"channeltype": "timeout", "content": "30"},
                                   {"channeltype": "policy", "cname": "bob@x.com",
                                    "content": {"settings": [{"lst_partexclude": "{\"time\":5,\"value\":\"*.iso1\"}"}]}}]})");
  const int port = startDaemon(web.keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  const std::string times = root.at("var/lib/tarsel/remote/bob/WebsockPropagationDetails.plist");
  ASSERT_TRUE(test::eventually([&] {
    auto v = readPlistFile(times);
    const Value* entry = v ? v->get("Bob@X.com") : nullptr;
    return entry && entry->get("lst_partexclude") && entry->get("lst_partexclude")->asInteger() == 5;
  }, std::chrono::seconds(60))) << remoteTrace();
  ASSERT_TRUE(test::eventually([&] {
    return partialExclusions(settings) == Value::makeDictionary({{"*.iso", Value(true)}});
  }, std::chrono::seconds(30))) << remoteTrace();
  struct stat st {};
  ASSERT_EQ(::lstat(times.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kBob);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(daemonRuns());
}

// The account's groups come from the maker's group service, asked with the
// password of bob's login details ("Finance" and "Design" in the stub): a
// setting propagated to "Sales" is not his and is left, one propagated to
// "Finance" is applied. The call is recorded root-owned outside his home, and
// a second heartbeat period within the hour asks nothing.
TEST_F(RemoteWebSocketFlowProgram, ASettingPropagatedToTheAccountsGroupIsAppliedAndOneForAnotherGroupIsNot) {
  const std::string settings = bobsSettings();
  ASSERT_FALSE(HasFailure());
  // The other group's change is the newer one: were it taken, the group's
  // older change would be refused after it.
  stub->control("POST", "/ws/notify-script",
                R"({"on_connect": [{"channeltype": "timeout", "content": "30"},
                                   {"channeltype": "policy", "grp": "Sales",
                                    "content": {"settings": [{"lst_partexclude": "{\"time\":7,\"value\":\"*.bad1\"}"}]}},
                                   {"channeltype": "policy", "grp": "Finance",
                                    "content": {"settings": [{"lst_partexclude": "{\"time\":5,\"value\":\"*.iso1\"}"}]}}]})");
  const int port = startDaemon(web.keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  const std::string times = root.at("var/lib/tarsel/remote/bob/WebsockPropagationDetails.plist");
  const auto storedTime = [&]() -> std::int64_t {
    auto v = readPlistFile(times);
    const Value* entry = v ? v->get("Bob@X.com") : nullptr;
    const Value* t = entry ? entry->get("lst_partexclude") : nullptr;
    return t ? t->asInteger() : 0;
  };
  ASSERT_TRUE(test::eventually([&] { return storedTime() == 5; }, std::chrono::seconds(60))) << remoteTrace();
  ASSERT_TRUE(test::eventually([&] {
    return partialExclusions(settings) == Value::makeDictionary({{"*.iso", Value(true)}});
  }, std::chrono::seconds(30))) << remoteTrace();

  // One group call, with bob's account; its record root's, 0644.
  const auto calls = stub->requestsTo("/tarsel/remote/websock/user_groups");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].get("form")->stringFor("uname"), "Bob@X.com");
  const std::string record = root.at("var/lib/tarsel/users/Bob@X.com/UserGroupCallInfo-bob.plist");
  auto stored = readPlistFile(record);
  ASSERT_TRUE(stored) << record;
  ASSERT_NE(stored->get("lastTimeApiCalled"), nullptr);
  EXPECT_TRUE(stored->get("lastTimeApiCalled")->isDate());
  struct stat st {};
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Another period within the hour: no second call; the groups still hold.
  stub->control("POST", "/ws/send", R"({"frame": {"channeltype": "timeout", "content": "30"}})");
  stub->control("POST", "/ws/send",
                R"({"frame": {"channeltype": "policy", "grp": "Finance",
                              "content": {"settings": [{"lst_partexclude": "{\"time\":6,\"value\":\"*.dmg1\"}"}]}}})");
  ASSERT_TRUE(test::eventually([&] { return storedTime() == 6; }, std::chrono::seconds(30))) << remoteTrace();
  EXPECT_EQ(stub->requestsTo("/tarsel/remote/websock/user_groups").size(), 1u);
  for (const char* secret : {"bobs-pw"}) EXPECT_EQ(remoteTrace().find(secret), std::string::npos);
  EXPECT_TRUE(daemonRuns());
}

}  // namespace
}  // namespace tarsel
