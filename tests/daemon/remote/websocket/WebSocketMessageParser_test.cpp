// The notification socket's messages through the parser to alice's console
// handler: commands answered with their "bid", the program's pushes with
// "dummy", the browser count that gates progress pushes, the removal and
// adoption checks that act only on this computer, and frames that are not
// messages dropped.
#include <gtest/gtest.h>

#include "daemon/remote/settings/BackupSetDocuments.h"
#include "tests/daemon/remote/websocket/WebSocketParserFixture.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;

// The frames with that "bid".
std::vector<Value> withBid(const Value& frames, const std::string& bid) {
  std::vector<Value> out;
  // Copies matching frames in arrival order, so element 0 is the earliest. Returning values
  // instead of pointers lets callers pass a temporary, as in withBid(frames(), "dummy").
  for (const Value& f : frames.array())
    if (f.stringFor("bid") == bid) out.push_back(f);
  return out;
}

TEST_F(WebSocketParserTest, InfoIsAnsweredWithItsBidAndAFirstCallGetsTheSetPushed) {
  open();
  serverSends(R"({"channeltype": "info", "bid": "browser-7", "content": {"setting": "1", "firstcall": 1}})");
  // No settle() here: its marker would add a third frame. The push carries no bid from the
  // request, so the test waits for a count of two and then checks by position, which also fixes
  // the order: the answer first, the pushed set second.
  ASSERT_TRUE(eventually([&] { return frames().size() >= 2; })) << frames().toJson();
  const Value f = frames();
  EXPECT_EQ(f.at(0).stringFor("bid"), "browser-7");
  EXPECT_EQ(f.at(0).stringFor("channeltype"), "info");
  EXPECT_EQ(f.at(0).get("content")->stringFor("clienttype"), "1");
  EXPECT_EQ(f.at(1).stringFor("bid"), "dummy");
  EXPECT_EQ(f.at(1).stringFor("channeltype"), "defaultbackupset");
  EXPECT_TRUE(f.at(1).get("content")->isArray());
}

// Each console frame, the kind of its answer ("" for none), and what the
// handler's operations saw.
TEST_F(WebSocketParserTest, ConsoleFramesAreAnsweredWithTheirBidInTheWebSocketShape) {
  struct Case {
    const char* frame;
    const char* replyKind;  // "" : no answer
  };
  // Each row needs its own bid, because the check below finds replies by it and expects exactly
  // one. A bid used twice would mix the answers of two rows.
  const Case cases[] = {
      {R"({"channeltype": "treeview", "bid": "t1", "content": {"name": "lroot"}})", "treeview"},
      {R"({"channeltype": "getlog", "bid": "t2"})", "log"},
      {R"({"channeltype": "getsettings", "bid": "t3"})", "settings"},
      {R"({"channeltype": "getscheduler", "bid": "t4"})", "scheduler"},
      {R"({"channeltype": "logdetail", "bid": "t5", "content": {"filename": "x.log", "operation": "Backup"}})",
       "logdetail"},
      {R"({"channeltype": "getpath", "bid": "t6"})", "getpath"},
      {R"({"channeltype": "restore", "bid": "t7", "content": {"restorepath": "/home/alice/R"}})", ""},
      {R"({"channeltype": "localrestore", "bid": "t8", "content": {"restorepath": "/home/alice/L"}})", ""},
      {R"({"channeltype": "backup", "bid": "t9", "content": {"backupsetname": "Default BackupSet_alice"}})", ""},
      {R"({"channeltype": "progress", "bid": "t10", "content": {"backupsetname": "LocalBackupSet_alice"}})", ""},
      // Another profile's set starts nothing.
      {R"({"channeltype": "backup", "bid": "t11", "content": {"backupsetname": "Default BackupSet_bob"}})", ""},
      {R"({"channeltype": "setpath", "bid": "t12", "content": {"path": "/home/alice/P"}})", ""},
  };
  // The parser receives its services when it is constructed, so the replacement goes in before
  // open(). One fixed log item makes the "getlog" answer exact enough to compare as JSON text
  // further down.
  auto services = parserServices();
  services.logList = [] {
    return std::optional<Value>(Value::makeArray({Value::makeDictionary({{"optype", "Backup"}, {"status", "1"}})}));
  };
  open(std::make_shared<remote::WebSocketMessageParser>(services, parserIdentity()));
  for (const Case& c : cases) serverSends(c.frame);
  // One settle() after the last frame serves the whole table. The marker is sent behind the rows,
  // so once it is answered a row without a reply counts as unanswered, not merely slow.
  settle();
  const Value f = frames();
  for (const Case& c : cases) {
    const std::string bid = Value::fromJson(c.frame)->stringFor("bid");
    const auto replies = withBid(f, bid);
    if (std::string(c.replyKind).empty()) {
      EXPECT_TRUE(replies.empty()) << c.frame;
      continue;
    }
    ASSERT_EQ(replies.size(), 1u) << c.frame << "\n" << f.toJson();
    EXPECT_EQ(replies[0].stringFor("channeltype"), c.replyKind) << c.frame;
    EXPECT_TRUE(replies[0].contains("content")) << c.frame;
  }
  // The log list: an array with one dictionary per item.
  EXPECT_EQ(withBid(f, "t2")[0].get("content")->toJson(), R"([{"optype":"Backup","status":"1"}])");
  EXPECT_EQ(withBid(f, "t6")[0].get("content")->stringFor("path"), "/home/alice/Restored");
  EXPECT_TRUE(withBid(f, "t3")[0].get("content")->isDictionary());
  // The recorded calls follow the order of the rows: t6, t7, t8, t12. The backup and progress rows
  // leave no line here, since their starts reach the client instead of the operation requests.
  EXPECT_EQ(ops_.calls(), (std::vector<std::string>{"getpath", "restore /home/alice/R", "localrestore /home/alice/L",
                                                    "setpath /home/alice/P"}));
  // The two starts, for alice's sets, as the dashboard's remote actions.
  std::lock_guard lock(client_->mu);
  // Row t9 (the default set) gives starts[0] and row t10 (the local set) gives starts[1]; a start
  // for bob's row t11 would make three. ASSERT, not EXPECT, because the lines below index into the
  // vector.
  ASSERT_EQ(client_->starts.size(), 2u);
  EXPECT_EQ(client_->starts[0].integerFor("operationType"), 0);
  EXPECT_EQ(client_->starts[1].integerFor("operationType"), 1);
  EXPECT_EQ(client_->starts[1].integerFor("operationDetailedType"), 8);
  for (const Value& s : client_->starts) {
    EXPECT_EQ(s.stringFor("userName"), "acct");
    EXPECT_EQ(s.stringFor("profileName"), "alice");
    EXPECT_TRUE(s.get("operationData")->boolFor("isRemoteAction"));
  }
}

TEST_F(WebSocketParserTest, ADocumentRequestWithoutADocumentGetsNoReply) {
  auto services = parserServices();
  // Two sources are emptied in different ways: the settings store is missing altogether, while the
  // log list is present but returns no value. Either way the request must stay unanswered instead
  // of getting empty content.
  services.settingsStore = nullptr;
  services.logList = [] { return std::optional<Value>(); };
  open(std::make_shared<remote::WebSocketMessageParser>(services, parserIdentity()));
  // The six requests share the bid "d", so a single empty lookup after settle() covers them
  // together. On failure the printed frames show by their channeltype which one was answered.
  for (const char* kind : {"getlog", "getsettings", "getdefaultbkpset", "getlocalbkpset", "getscheduler",
                           "getarchivecleanup"})
    serverSends(std::string(R"({"channeltype": ")") + kind + R"(", "bid": "d"})");
  settle();
  EXPECT_TRUE(withBid(frames(), "d").empty()) << frames().toJson();
}

TEST_F(WebSocketParserTest, ProgressPushesGoOutOnlyWhileABrowserIsCounted) {
  open();
  const Value progress = Value::makeDictionary({{"percent", "10"}});
  // No browser has been counted yet, so this push must be dropped. Nothing is checked at this
  // point; the total of one "dummy" frame at the end of the test would be two if it had gone out.
  parser_->pushDataForChannel(*channel_, "progress", progress);
  // Two dashboard browsers and a device arrive; the count is two.
  serverSends(R"({"channeltype": "list", "content": [{"gid": "gid_web"}, {"gid": "gid_web"}, {"gid": "gid_app"}]})");
  settle();
  EXPECT_EQ(channel_->connectedBrowsersCount(), 2);
  parser_->pushDataForChannel(*channel_, "progress", progress);
  ASSERT_TRUE(eventually([&] { return withBid(frames(), "dummy").size() == 1; }));
  EXPECT_EQ(withBid(frames(), "dummy")[0].stringFor("channeltype"), "progress");
  EXPECT_EQ(withBid(frames(), "dummy")[0].get("content")->stringFor("percent"), "10");
  // Three leave: the count stops at zero, and pushes stop with it.
  serverSends(R"({"channeltype": "closed", "content": [{"gid": "gid_web"}, {"gid": "gid_web"}, {"gid": "gid_web"}]})");
  settle();
  EXPECT_EQ(channel_->connectedBrowsersCount(), 0);
  // Pushed while the count is zero, before the next browser arrives. The drop is final: the
  // "connected" message that follows must not bring this push out late, which the unchanged total
  // of one confirms.
  parser_->pushDataForChannel(*channel_, "progress", progress);
  serverSends(R"({"channeltype": "connected", "content": [{"gid": "gid_web"}]})");
  settle();
  // Shows that the count was really held at zero: 2 - 3 kept as -1 would give 0 after this
  // arrival, and progress would stay blocked with a browser present.
  EXPECT_EQ(channel_->connectedBrowsersCount(), 1);
  EXPECT_EQ(withBid(frames(), "dummy").size(), 1u);
  EXPECT_NE(remoteTrace().find("Push progress failed as connected browsers not found"), std::string::npos);
}

TEST_F(WebSocketParserTest, ARemovalActsOnlyWhenAccountProfileMachineAndHostAllMatch) {
  std::vector<Value> removals;
  std::mutex mu;
  auto services = parserServices();
  // The callback holds references to locals of this test, while the parser lives on in the fixture
  // until after the body ends. Keep a settle() after the last frame sent, so that no removal is
  // still on its way when the locals go.
  services.removeComputer = [&](const std::string& user, const std::string& profile, const Value& data) {
    std::lock_guard lock(mu);
    removals.push_back(Value::makeDictionary({{"user", user}, {"profile", profile}, {"data", data}}));
  };
  open(std::make_shared<remote::WebSocketMessageParser>(services, parserIdentity()));
  // The first four rows each change one of account, profile, machine id and host. The rest cover
  // an account differing only in case, a missing host, an empty machine id, and content that is a
  // bare string instead of an object.
  const char* others[] = {
      R"({"cname": "other", "pname": "alice", "mid": "M1", "hname": "alice-pc"})",
      R"({"cname": "acct", "pname": "bob", "mid": "M1", "hname": "alice-pc"})",
      R"({"cname": "acct", "pname": "alice", "mid": "M2", "hname": "alice-pc"})",
      R"({"cname": "acct", "pname": "alice", "mid": "M1", "hname": "bob-pc"})",
      R"({"cname": "ACCT", "pname": "alice", "mid": "M1", "hname": "alice-pc"})",
      R"({"cname": "acct", "pname": "alice", "mid": "M1"})",
      R"({"cname": "acct", "pname": "alice", "mid": "", "hname": "alice-pc"})",
      R"("acct")",
  };
  for (const char* content : others) serverSends(std::string(R"({"channeltype": "deletecomputer", "content": )") + content + "}");
  settle();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(removals.empty());
  }
  serverSends(R"({"channeltype": "deletecomputer", "content": {"cname": "acct", "pname": "alice", "mid": "M1", "hname": "alice-pc"}})");
  // Wait first, lock afterwards: removeComputer takes the same mutex and could not finish while
  // the test held it.
  settle();
  std::lock_guard lock(mu);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].stringFor("user"), "acct");
  EXPECT_EQ(removals[0].stringFor("profile"), "alice");
  EXPECT_EQ(removals[0].get("data")->stringFor("hname"), "alice-pc");
}

TEST_F(WebSocketParserTest, AnAdoptionStopsOperationsOnlyForThisDevice) {
  std::vector<std::string> stops;
  std::mutex mu;
  std::optional<std::string> device = "D1";
  auto services = parserServices();
  // The id is supplied through a function, so the test can change the device later without
  // building a new parser. The mutex guards it because the test writes the variable while the
  // parser may ask for it.
  services.deviceId = [&] {
    std::lock_guard lock(mu);
    return device;
  };
  services.stopForAdoption = [&](const std::string& user, const std::string& did) {
    std::lock_guard lock(mu);
    stops.push_back(user + " " + did);
  };
  open(std::make_shared<remote::WebSocketMessageParser>(services, parserIdentity()));
  serverSends(R"({"channeltype": "adopt", "content": {"did": "D2"}})");
  // "adoption" with a list and "adopt" with a single object are both accepted forms. These two
  // frames for D1 account for the two expected stops; the D2 frame before them adds none.
  serverSends(R"({"channeltype": "adoption", "content": [{"did": "D1"}]})");
  serverSends(R"({"channeltype": "adopt", "content": {"did": "D1"}})");
  settle();
  // Without a device id of its own, not even an empty one matches.
  {
    std::lock_guard lock(mu);
    // The optional holds an empty string instead of being unset, so it equals the "did" of the
    // next message. A plain comparison would therefore match and record a third stop, "acct ".
    device = std::string();
  }
  serverSends(R"({"channeltype": "adopt", "content": {"did": ""}})");
  settle();
  std::lock_guard lock(mu);
  EXPECT_EQ(stops, (std::vector<std::string>{"acct D1", "acct D1"}));
}

TEST_F(WebSocketParserTest, ALogDeletionAndAnErrorReportAnswerSuccessOnlyWhenTaken) {
  open();
  serverSends(R"({"channeltype": "logdelete", "bid": "l1", "content": {"filename": "x.log", "operation": "Backup"}})");
  serverSends(R"({"channeltype": "errorreport", "bid": "e1", "content": {"email": "lost@example.net"}})");
  settle();
  // A refusal is silent: the console gets no failure reply, just nothing under that bid.
  EXPECT_TRUE(withBid(frames(), "l1").empty());
  EXPECT_TRUE(withBid(frames(), "e1").empty());
  // Two things differ in the second round. The monitor is now connected as alice, and the second
  // report uses the one address for which RecordingConsoleOperations::sendErrorReportClient
  // returns true.
  monitors_.connected = "alice";
  serverSends(R"({"channeltype": "logdelete", "bid": "l2", "content": {"filename": "x.log", "operation": "Backup"}})");
  serverSends(R"({"channeltype": "errorreport", "bid": "e2", "content": {"email": "taken@example.net"}})");
  settle();
  ASSERT_EQ(withBid(frames(), "l2").size(), 1u);
  EXPECT_EQ(withBid(frames(), "l2")[0].stringFor("content"), "success");
  ASSERT_EQ(withBid(frames(), "e2").size(), 1u);
  EXPECT_EQ(withBid(frames(), "e2")[0].stringFor("content"), "success");
}

TEST_F(WebSocketParserTest, GroupsAreFetchedAtMostHourlyAndFollowTheServersChanges) {
  std::atomic<int> fetches{0};
  auto services = parserServices();
  services.fetchGroups = [&] {
    ++fetches;
    return std::optional<std::set<std::string>>({"sales", "staff"});
  };
  open(std::make_shared<remote::WebSocketMessageParser>(services, parserIdentity()));
  // A "timeout" message is what prompts the group fetch here, so each later one asks again whether
  // the hour has passed.
  serverSends(R"({"channeltype": "timeout", "content": "30"})");
  settle();
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(parser_->groupNames(), (std::set<std::string>{"sales", "staff"}));
  const std::string record = "var/lib/tarsel/users/acct/UserGroupCallInfo-alice.plist";
  ASSERT_TRUE(root_.exists(record));
  struct stat st{};
  ASSERT_EQ(::stat(root_.at(record).c_str(), &st), 0);
  // The record must belong to root, so the test has to run where the files it creates get uid 0.
  // The mask 07777 drops the file type bits and keeps the setuid, setgid and sticky bits, so an
  // unexpected one of those fails the next check too.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Tests the boundary from both sides on the fake clock: at 3599 seconds the stored time still
  // holds, and one more second makes exactly 3600, which fetches again.
  clock_.advance(3599s);
  serverSends(R"({"channeltype": "timeout", "content": "30"})");
  settle();
  EXPECT_EQ(fetches, 1);
  clock_.advance(1s);
  serverSends(R"({"channeltype": "timeout", "content": "30"})");
  settle();
  EXPECT_EQ(fetches, 2);

  // A client rebuilt within the hour asks once, whatever the record says.
  auto fresh = std::make_shared<remote::WebSocketMessageParser>(services, parserIdentity());
  // Called directly instead of through the socket, so the count can be read at once without
  // settle(). The channel still delivers to parser_, which is why the group changes below are
  // checked there and not on this second parser.
  fresh->parseWebsocketResponse(*channel_, *Value::fromJson(R"({"channeltype": "timeout", "content": "30"})"));
  EXPECT_EQ(fetches, 3);

  // Starting from {sales, staff}: the first update lists acct and replaces the set with {a, b};
  // the second names only zed and is ignored. Renaming a gives {c, b}, renaming the unknown x adds
  // no y, and deleting b leaves {c}.
  serverSends(R"({"channeltype": "update_groups", "content": {"newGroups": "a,b", "users": "zed,acct"}})");
  serverSends(R"({"channeltype": "update_groups", "content": {"newGroups": "nope", "users": "zed"}})");
  serverSends(R"({"channeltype": "rename_group", "content": {"groupname": "a", "groupnewname": "c"}})");
  serverSends(R"({"channeltype": "rename_group", "content": {"groupname": "x", "groupnewname": "y"}})");
  serverSends(R"({"channeltype": "delete_group", "content": {"deleted_group": "b"}})");
  settle();
  EXPECT_EQ(parser_->groupNames(), (std::set<std::string>{"c"}));
}

TEST_F(WebSocketParserTest, FramesThatAreNoMessagesAreDropped) {
  open();
  serverSendsText("not base64!");
  serverSendsText("WzEsMl0=");  // [1,2]: JSON, but no object
  serverSends(R"({"channeltype": "nosuchkind", "bid": "b", "content": {}})");
  serverSends(R"({"channeltype": "info", "bid": "b", "content": "not an object"})");
  serverSends(R"({"channeltype": "deletecomputer", "bid": "b", "content": [1, 2]})");
  settle();
  // Counts the whole frame list instead of looking up bid "b", so a reply under a different bid or
  // a stray push would show as well. The single frame is settle()'s own marker, which also proves
  // that the connection still works after the bad input.
  ASSERT_EQ(frames().size(), 1u) << frames().toJson();
  EXPECT_EQ(frames().at(0).stringFor("bid"), "marker");
  EXPECT_EQ(frames().at(0).stringFor("content"), "0");
  EXPECT_NE(remoteTrace().find("Error parsing websock string(memory calls)"), std::string::npos);
}

TEST(WebSocketStartupVolume, TheConsolesVolumePrefixIsTakenOffOnlyBeforeAPath) {
  using remote::BackupSetDocuments::removeCurrentVolumePathComponent;
  // The volume name matches in any case (DISK for Disk), but "/Volumes/" must be spelled exactly.
  // Something must follow the slash after the name: cutting "/Volumes/Disk/" would leave "/",
  // turning one volume into the whole root, so it is returned unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/Volumes/Disk/home/alice/Documents", "/home/alice/Documents"},
      {"/Volumes/DISK/home/alice", "/home/alice"},
      {"/volumes/disk/home/alice", "/volumes/disk/home/alice"},
      {"/Volumes/Disk", "/Volumes/Disk"},
      {"/Volumes/Disk/", "/Volumes/Disk/"},
      {"/", "/"},
      {"/Volumes/Other/x", "/Volumes/Other/x"},
      {"/home/alice", "/home/alice"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(removeCurrentVolumePathComponent(in, "Disk"), out) << in;
}

}  // namespace
}  // namespace tarsel::test
