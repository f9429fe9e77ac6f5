// The console channel's parsers and document and start-stop handlers: the
// edge cases of both flows, the backup-set fetch against the stub server, and
// the command table's routing to the operation requests.
#include <gtest/gtest.h>

#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/remote/ConsoleChannelFixture.h"

namespace tarsel::test {
namespace {

Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

// What the command table hands the operation requests, one line per call.
class RecordingOperations final : public remote::ConsoleOperationRequests {
 public:
  // A fixed answer, so a test can see that the channel passes it back unchanged.
  Value getRemoteDestinationPath() override {
    calls.push_back("getpath");
    return Value("<item path=\"/home/alice\"/>");
  }
  void setRestoreLocation(const std::string& path) override { calls.push_back("setpath " + path); }
  // Notes whether the original text came along, not what it says: the item flow hands it over, the
  // web-socket flow does not.
  void startOnlineRestoreWithInfo(const Value& request, const std::optional<std::string>& text) override {
    calls.push_back("restore " + request.stringFor("channel") + (text ? " with text" : ""));
  }
  void startLocalRestoreWithInfo(const Value&, const std::optional<std::string>& text) override {
    calls.push_back(std::string("lrestore") + (text ? " with text" : ""));
  }
  // The operation the console named (what the channel sets; the request
  // handler completes the rest).
  void performAction(Action action, OperationStartRequest details) override {
    // Starts empty and takes just the fields the channel set, so a missing key in the recorded
    // line means the channel left it out. The JSON lists the keys by name, which puts
    // operationStartType first.
    Value named = Value::makeDictionary({});
    if (details.operationType) named.set("operationType", Value(std::int64_t{*details.operationType}));
    if (details.startType) named.set("operationStartType", Value(std::int64_t{*details.startType}));
    calls.push_back("action " + std::to_string(static_cast<int>(action)) + " " + named.toJson());
  }
  bool sendErrorReportClient(const Value& request) override {
    calls.push_back("errorreport");
    // Accepts the report when x is "1" and refuses it otherwise, so both outcomes can be tested.
    // The call is recorded in either case.
    return request.stringFor("x") == "1";
  }
  std::vector<std::string> calls;
};

TEST_F(ConsoleChannelTest, PollingFlowTheItemsChannelDecidesNotTheArgument) {
  auto c = channel();
  // The item says "startstop" and the argument "settings"; the checks below show that the item
  // won.
  c.parseData(Value(R"(<item channel="startstop" disable="0" block="0"/>)"), std::string("settings"));
  const auto notices = monitors_.ofType("monitor", "StartStop");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].toJson(), R"({"ChannelType":"StartStop","block":false,"disable":false,"profile":"alice"})");
  EXPECT_TRUE(monitors_.ofType("client", "Settings").empty());
  // disable="0" tells the monitor but leaves the channel running.
  EXPECT_FALSE(c.stopOperation());
}

TEST_F(ConsoleChannelTest, WebSocketArraysReachOnlyTheSchedulerAndTheUpdateRequest) {
  // In this flow a request comes as a value with its type beside it, so an array can reach the
  // handlers at all.
  polling_ = false;
  auto c = channel();
  // A command that is an array has no answer.
  EXPECT_FALSE(c.parseWebSockData(Value::makeArray({dict({{"cmd", "getsystime"}})}), std::string("info")));
  // An array of another document is dropped.
  c.parseData(Value::makeArray({dict({{"chk_cdp", "1"}})}), std::string("settings"));
  EXPECT_TRUE(monitors_.ofType("client", "Settings").empty());
  // The scheduler takes its first element.
  c.parseData(Value::makeArray({dict({{"bksetname", "Default BackupSet_alice"}})}), std::string("scheduler"));
  // The notice to the client shows that the element was taken out of the array and handled like a
  // plain dictionary.
  EXPECT_EQ(monitors_.ofType("client", "Scheduler").size(), 1u);
  // An update request whose first machine is empty is traced and ignored.
  c.parseData(Value::makeArray({dict({{"install", dict({{"machines", ",M1_alice-pc"}, {"value", 1}})}})}),
              std::string("startstop"));
  // The list ",M1_alice-pc" does name this machine, but its first entry is empty, and that alone
  // makes the request void.
  EXPECT_TRUE(monitors_.ofType("monitor", "remoteInstall").empty());
  EXPECT_NE(remoteTrace().find("First Machine: "), std::string::npos);
  // A list naming this machine starts the update.
  c.parseData(Value::makeArray({dict({{"install", dict({{"machines", "M2_x,M1_alice-pc"}, {"value", 1}})}})}),
              std::string("startstop"));
  // This machine is "M1_alice-pc", its id and name joined by an underscore, and it need not come
  // first in the list. The count of one also covers the request before.
  EXPECT_EQ(monitors_.ofType("monitor", "remoteInstall").size(), 1u);
}

TEST_F(ConsoleChannelTest, BlcOneAsANumberBlocksLikeBlock) {
  polling_ = false;
  auto c = channel();
  // The file is there beforehand with RememberDetails 1, so a 0 afterwards can only come from the
  // block.
  aliceFile(".local/share/tarsel/LastUserLoginDetails.plist",
            R"(<plist version="1.0"><dict><key>RememberDetails</key><integer>1</integer></dict></plist>)");
  // The value is the number 1, not the text "1" that other frames carry; both have to count as
  // set.
  c.parseData(dict({{"blc", 1}}), std::string("startstop"));
  const auto toMonitor = monitors_.ofType("monitor", "StartStop");
  ASSERT_EQ(toMonitor.size(), 1u);
  EXPECT_TRUE(toMonitor[0].boolFor("block"));
  EXPECT_EQ(toMonitor[0].stringFor("loginStatus"), "Logout");
  EXPECT_EQ(monitors_.ofType("client", "StartStop").size(), 1u);
  // The order is part of the check: the trust information is cleared before the profile is
  // blocked.
  EXPECT_EQ(notes(), (std::vector<std::string>{"trust 0", "block"}));
  // The remembered login is cleared in alice's file, which stays hers.
  auto login = readPlistFile(root_.at("home/alice/.local/share/tarsel/LastUserLoginDetails.plist"));
  ASSERT_TRUE(login.isOk());
  // With -1 as the default, a key that was lost fails the check instead of passing for 0.
  EXPECT_EQ(login.value().integerFor("RememberDetails", -1), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(root_.at("home/alice/.local/share/tarsel/LastUserLoginDetails.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
}

TEST_F(ConsoleChannelTest, DisableWithInstallTurnsTheClientOffAndStillStartsTheUpdate) {
  auto c = channel();
  // One item carries two orders. Switching off must not end the handling early, or the update
  // would be lost.
  c.parseData(Value(R"(<item channel="startstop" disable="1" block="0" cmd="install"/>)"), std::nullopt);
  EXPECT_TRUE(c.stopOperation());
  // "disable" comes from enableRemoteManage(false). There is no "launch alice", as the fixture's
  // monitor counts as running.
  EXPECT_EQ(notes(), (std::vector<std::string>{"disable", "stop propagation"}));
  ASSERT_EQ(monitors_.ofType("monitor", "StartStop").size(), 1u);
  EXPECT_TRUE(monitors_.ofType("monitor", "StartStop")[0].boolFor("disable"));
  // A running monitor is told; nothing is written for it.
  const auto install = monitors_.ofType("monitor", "remoteInstall");
  ASSERT_EQ(install.size(), 1u);
  EXPECT_EQ(install[0].stringFor("opType"), "remoteInstall");
  EXPECT_FALSE(root_.exists("home/alice/.local/share/tarsel/remoteInstall"));
}

TEST_F(ConsoleChannelTest, WithoutARunningMonitorTheInstallMarkerIsLeftAsTheConsoleUser) {
  // Nobody is there to take a message, so the request has to wait in a file that the launched
  // monitor can find.
  monitorRunning_ = false;
  polling_ = false;
  auto c = channel();
  c.parseData(dict({{"disable", "1"}, {"install", "1"}}), std::string("startstop"));
  // In the web-socket flow switching off stops the web socket, where the item flow notes "disable"
  // and "stop propagation".
  EXPECT_EQ(notes(), (std::vector<std::string>{"stop web socket", "launch alice"}));
  EXPECT_TRUE(monitors_.ofType("monitor", "remoteInstall").empty());
  const std::string marker = root_.at("home/alice/.local/share/tarsel/remoteInstall");
  EXPECT_EQ(root_.readFile("home/alice/.local/share/tarsel/remoteInstall"), "remoteInstall");
  struct stat st {};
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  // The daemon runs as another user, so it has to hand the file to alice for her monitor to use
  // it.
  EXPECT_EQ(st.st_uid, 1000u);
  // The mask keeps the permission and special bits and drops the file type, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConsoleChannelTest, AnEscapedExclusionReachesTheStoreAsTheConsoleWroteIt) {
  auto c = channel();
  const std::string item =
      R"(<item channel="settings" lst_partexclude="a&amp;b" lst_fullexclude="/tmp/x&amp;y\1"/>)";
  // The lists are cut out of the raw text, so the entity stays "&amp;" and is not turned into "&".
  EXPECT_EQ(ChannelReadWriteOperation::getContent(item), "a&amp;b");
  // The raw text ends in a single backslash and a 1; the doubled backslash is just how C++ writes
  // it.
  EXPECT_EQ(c.getContentFullExclude(item), "/tmp/x&amp;y\\1");
  // A missing attribute gives no value at all, which differs from a list that is present and
  // empty.
  EXPECT_EQ(ChannelReadWriteOperation::getContentRestoreSet(item), std::nullopt);
  // The lists carry one entry a line.
  aliceFile(".local/share/tarsel/appDefaultSettings.plist",
            R"(<plist version="1.0"><dict><key>acct</key><dict><key>AutoUpdate</key><false/></dict></dict></plist>)");
  // The last character of a line is the entry's value: "a&amp;b1" is stored under the key
  // "a&amp;b" with the value 1. The line end belongs to neither.
  c.parseData(Value("<item channel=\"settings\" lst_partexclude=\"a&amp;b1\r\n\"/>"), std::nullopt);
  auto stored = readPlistFile(root_.at("home/alice/.local/share/tarsel/appDefaultSettings.plist"));
  ASSERT_TRUE(stored.isOk());
  const Value* partial = stored.value().get("acct")->get("Partial File Exclusion");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->toJson(), R"({"a&amp;b":1})");
  const auto notices = monitors_.ofType("client", "Settings");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].stringFor("UserName"), "acct");
}

TEST_F(ConsoleChannelTest, AFolderNameWithAnAmpersandParsesInThePollingFlow) {
  // The bare ampersand in this name is not well-formed XML once it stands in an attribute, so the
  // request below tests that it is accepted as written.
  std::filesystem::create_directories(root_.at("home/alice/R&D/plans"));
  ::chown(root_.at("home/alice/R&D").c_str(), 1000, 1000);
  auto c = channel();
  const auto answer = c.parseWebSockData(
      Value("<item channel=\"treeview\" name=\"" + root_.at("home/alice/R&D") + "\"/>"), std::nullopt);
  ASSERT_TRUE(answer);
  // A folder is listed with type d and a slash after its name, and each entry ends with a carriage
  // return and line feed.
  EXPECT_EQ(answer->asString(), "<item type=\"d\" name=\"plans/\"/>\r\n");
}

TEST_F(ConsoleChannelTest, AStoredOnlineSetIsAppliedAndAnAcknowledgementLeavesTheSet) {
  StubServer& stub = startStub();
  // The channel's name is the account, the machine id, the profile and the set's name joined
  // without separators.
  const std::string cname = "acctM1aliceDefault BackupSet_alice";
  // Three path forms in one set. The two with "Macintosh HD" lose that prefix, the folder its
  // closing slash and the file name its backslashes, which gives "/home/alice/ab.txt";
  // "/etc/hosts" stays as it is.
  const std::string content = urlEncode::encodePerRequirement(
      "Macintosh HD/home/alice/Documents/\r\nMacintosh HD/home/alice/a\\\\b.txt\r\n/etc/hosts\r\n");
  // The stub gives these replies one per fetch and in this order: first the set, then three
  // answers without one.
  stub.control("POST", "/remote/script",
               Value::makeDictionary({{"cname", cname},
                                      {"replies", Value::makeArray({dict({{"870a8a4e", "14bc1004"},
                                                                          {"730c560e", content}}),
                                                                    dict({{"type", "ok"}}),
                                                                    dict({{"870a8a4e", "4008"}}),
                                                                    dict({{"type", "noop"}})})}})
                   .toJson());
  // Built after the stub has started, so that the channel is given the stub's port.
  auto c = channel();
  c.parseData(Value(R"(<item channel="backupset" name="Default BackupSet_alice"/>)"), std::nullopt);
  ASSERT_EQ(backupsets_.size(), 1u);
  EXPECT_EQ(backupsets_[0].first, "OnlineBackupSet");
  EXPECT_EQ(backupsets_[0].second,
            (std::vector<std::string>{"/home/alice/Documents", "/home/alice/ab.txt", "/etc/hosts"}));
  // "ok", "4008" and "noop": nothing to deliver, the set stays.
  for (int i = 0; i < 3; ++i)
    c.parseData(Value(R"(<item channel="backupset" name="Default BackupSet_alice"/>)"), std::nullopt);
  // Still the one update from the first fetch: an answer without a set must not be applied as an
  // empty set.
  EXPECT_EQ(backupsets_.size(), 1u);
  // Another profile's set is not fetched at all.
  c.parseData(Value(R"(<item channel="backupset" name="Default BackupSet_bob"/>)"), std::nullopt);
  // One fetch that brought the set and three that did not; the request for bob's set added none.
  EXPECT_EQ(stub.requestsTo("/sub").size(), 4u);
  EXPECT_EQ(backupsets_.size(), 1u);
}

TEST_F(ConsoleChannelTest, TheCommandTableRoutesRestoresAndStopsToTheOperationRequests) {
  RecordingOperations ops;
  auto s = services();
  // Set before the channel is built, because the channel takes its services over at construction.
  s.operations = &ops;
  auto c = channel(std::move(s));
  EXPECT_EQ(c.parseWebSockData(Value(R"(<item channel="restore" cmd="getpath"/>)"), std::nullopt)->asString(),
            "<item path=\"/home/alice\"/>");
  c.parseWebSockData(Value(R"(<item channel="restore" cmd="setpath" path="/home/alice/r"/>)"), std::nullopt);
  c.parseWebSockData(Value(R"(<item channel="restore" cmd="restore" content="x"/>)"), std::nullopt);
  c.parseWebSockData(Value(R"(<item channel="restore" cmd="lrestore"/>)"), std::nullopt);
  // Progress kinds: 0 and 5 stop nothing, out-of-range ones are refused.
  for (const char* kind : {"0", "1", "2", "3", "4", "5", "-3", "99999999999999999999"})
    c.parseWebSockData(Value(std::string(R"(<item channel="restore" cmd="stop" prgtype=")") + kind + "\"/>"),
                       std::nullopt);
  c.parseWebSockData(Value(R"(<item channel="info" cmd="senderr"/>)"), std::nullopt);
  // Of the eight kinds four lead to a stop. As start type and operation type, kind 1 gives 0 and
  // 0, kind 2 gives 1 and 0, kind 3 gives 0 and 2, and kind 4 gives 1 and 0 again.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{
                           "getpath", "setpath /home/alice/r", "restore restore with text", "lrestore with text",
                           R"(action 3 {"operationStartType":0,"operationType":0})",
                           R"(action 3 {"operationStartType":1,"operationType":0})",
                           R"(action 3 {"operationStartType":0,"operationType":2})",
                           R"(action 3 {"operationStartType":1,"operationType":0})", "errorreport"}));
  // The web-socket flow's own frame types.
  ops.calls.clear();
  polling_ = false;
  // The frame names no channel, yet the recorded line reads "restore restore": the type beside the
  // frame has become the request's channel.
  c.parseWebSockData(dict({{"path", "/x"}}), std::string("restore"));
  c.parseWebSockData(dict({{"path", "/x"}}), std::string("localrestore"));
  c.parseWebSockData(dict({{"prgtype", "3"}}), std::string("restorestop"));
  EXPECT_EQ(c.parseWebSockData(dict({{"x", "1"}}), std::string("errorreport"))->asString(), "success");
  // A report the service did not take gets no answer.
  EXPECT_FALSE(c.parseWebSockData(dict({{"x", "2"}}), std::string("errorreport")));
  EXPECT_TRUE(c.parseWebSockData(dict({{"x", "1"}}), std::string("getpath")));
  // "errorreport" stands twice because the refused report reached the service too; it just got no
  // answer.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"restore restore", "lrestore",
                                                 R"(action 3 {"operationStartType":0,"operationType":2})",
                                                 "errorreport", "errorreport", "getpath"}));
  // Back to item texts, since the request to the channel without a handler is written as one.
  polling_ = true;
  // Without the operation requests the commands are traced and dropped.
  auto bare = channel();
  EXPECT_FALSE(bare.parseWebSockData(Value(R"(<item channel="restore" cmd="getpath"/>)"), std::nullopt));
  EXPECT_NE(remoteTrace().find("no operation requests; dropped"), std::string::npos);
}

TEST_F(ConsoleChannelTest, TheStartStopCommandOnlyTellsTheMonitor) {
  auto c = channel();
  // The same item given to parseData would switch the client off. As a command it goes to the
  // monitor alone, and there is no answer to send back.
  EXPECT_FALSE(c.parseWebSockData(Value(R"(<item channel="startstop" disable="1" block="1"/>)"), std::nullopt));
  const auto notices = monitors_.ofType("monitor", "StartStop");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].boolFor("disable"));
  EXPECT_TRUE(notices[0].boolFor("block"));
  EXPECT_TRUE(notes().empty());
  EXPECT_FALSE(c.stopOperation());
}

TEST_F(ConsoleChannelTest, MalformedRequestsAreDroppedCleanly) {
  auto c = channel();
  // From nothing at all, through a cut-off tag and plain text, to a well-formed item without a
  // channel and one whose channel is unknown.
  for (const char* text : {"", "<item", "not xml at all", "<item/>", R"(<item channel="nosuch"/>)"}) {
    c.parseData(Value(text), std::nullopt);
    EXPECT_FALSE(c.parseWebSockData(Value(text), std::nullopt)) << text;
  }
  // A value that is not text at all has to be dropped like the malformed texts.
  c.parseData(Value(42), std::nullopt);
  // Checked once after all the requests, so a message caused by any one of them would show here.
  EXPECT_TRUE(monitors_.sent().empty());
}

}  // namespace
}  // namespace tarsel::test
