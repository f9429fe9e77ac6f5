// The document pushes a dashboard browser's web-console channel holds for
// alice (account "acct", machine "MID1", browser "B1"), sent to the stub's
// long-poll server on 127.0.0.1; the documents are built by the settings
// store from her real files.
#include "daemon/remote/channels/BrowserDocumentPushes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using remote::BrowserDocumentPushes;
using remote::DocumentPushRequest;
using remote::persistentStorageReadWrite;

Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

class BrowserDocumentPushesTest : public HttpTest {
 protected:
  BrowserDocumentPushesTest() {
    ::chmod(root_.path().c_str(), 0755);  // alice reaches her home
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    startStub();
    writeFixtures();
    persistentStorageReadWrite::Services s{&clock_, &accounts_, std::make_shared<FakeFacts>(),
                                           std::make_shared<RecordingTargets>(), bound_};
    s.mounts = noVolumes();
    store_ = std::make_shared<persistentStorageReadWrite>(std::move(s));
    BrowserDocumentPushes::Services p;
    p.settingsStore = [this] { return store_; };
    p.reachable = [this] { return reachable_.load(); };
    p.serverTime = [] { return std::string("1577836800"); };
    pushes_ = std::make_unique<BrowserDocumentPushes>(
        std::move(p), remote::LongPollClient("127.0.0.1", std::to_string(stub_->port()), {}),
        remote::ChannelIdentity{"acct", "alice", "MID1", "B1"});
  }

  std::string home() const { return root_.at("home/alice"); }
  void writeHomePlist(const std::string& path, const Value& v) const {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, v));
    for (const auto& e : fs::recursive_directory_iterator(home())) ::lchown(e.path().c_str(), 1000, 1000);
  }
  // Her cleanup settings, an online set of a folder and a file, a local set
  // of the file; no schedule, so the schedule document is the one made for
  // the set it is asked for.
  void writeFixtures() const {
    writeHomePlist(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {home()}),
                   dict({{"acct", dict({{"AutomaticSync", Value(true)},
                                        {"mNumberOfDays", Value(30)},
                                        {"mPercentageOfFiles", Value(10)}})}}));
    root_.writeFile("home/alice/Documents/a.txt", "a");
    root_.writeFile("home/alice/notes.txt", "n");
    writeHomePlist(fillPlaceholders(MVLocalizedString("BackupsetPath"), {home(), "acct"}),
                   Value::makeArray({Value(home() + "/Documents"), Value(home() + "/notes.txt")}));
    writeHomePlist(fillPlaceholders(MVLocalizedString("LocalBackupsetPath"), {home(), "acct"}),
                   Value::makeArray({Value(home() + "/notes.txt")}));
  }

  // The pushes the stub received, oldest first: {channel, decoded content}.
  std::vector<std::pair<std::string, std::string>> pushed() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Value& r : stub_->requestsTo("/push")) {
      auto fields = recordedBodyFields(r.stringFor("body"));
      EXPECT_EQ(fields["ps"], "1");
      EXPECT_EQ(fields["st"], "1577836800");
      out.emplace_back(fields["cname"], urlEncode::decodePerRequirement(fields["content"]));
    }
    return out;
  }
  std::string trace() const { return root_.readFile("var/lib/tarsel/logs/RemoteTrace.log"); }

  VirtualClock clock_;
  RealAccounts accounts_;
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  std::shared_ptr<persistentStorageReadWrite> store_;
  std::atomic<bool> reachable_{true};
  std::unique_ptr<BrowserDocumentPushes> pushes_;
};

// Each queued document goes to its own stored channel, once; an entry whose
// change does not match its document, or whose document is empty where only
// a built one is sent, goes nowhere. Every entry is gone from the queue.
TEST_F(BrowserDocumentPushesTest, EachDocumentGoesOnceToItsStoredChannel) {
  const std::string onlineSet = home() + "/Documents/\r\n" + home() + "/notes.txt\r\n";
  const std::string localSet = home() + "/notes.txt\r\n";
  const std::string cleanup = R"(<item arch_cleanup_checked="1" freq_days="30" freq_percent="10"/>)";
  const std::string onlineSchedule = store_->updateSchedulerInPresesistance("alice", "acct", "online", true).asString();
  const std::string localSchedule = store_->updateSchedulerInPresesistance("alice", "acct", "local", true).asString();
  const std::string settings = store_->updateSettingsInPresesistance("alice", "acct", true).asString();
  ASSERT_FALSE(onlineSchedule.empty());
  ASSERT_NE(onlineSchedule, localSchedule);
  ASSERT_FALSE(settings.empty());
  struct Case {
    DocumentPushRequest request;
    bool bound;           // the daemon binds "acct" to alice (else no document is built)
    const char* channel;  // nullptr: nothing is sent
    std::string content;
  };
  const Case cases[] = {
      {{"Backupset", "OnlineBackupSet", ""}, true, "acctMID1aliceDefault BackupSet_alice", onlineSet},
      {{"Backupset", "LocalBackupSet", ""}, true, "acctMID1aliceLocalBackupSet_alice", localSet},
      {{"Backupset", "Settings", ""}, true, nullptr, ""},
      {{"Scheduler", "Scheduler", "online"}, true, "acctMID1alice_sch", onlineSchedule},
      {{"Scheduler", "Scheduler", "local"}, true, "acctMID1alice_sch", localSchedule},
      {{"Scheduler", "Settings", "online"}, true, nullptr, ""},
      {{"Scheduler", "Scheduler", "online"}, false, nullptr, ""},  // an empty schedule document
      {{"Settings", "Settings", ""}, true, "acctMID1alice_setting", settings},
      {{"Settings", "Settings", ""}, false, "acctMID1alice_setting", ""},  // sent even when empty
      {{"Settings", "Scheduler", ""}, true, nullptr, ""},
      {{"archivecleanup", "archivecleanup", ""}, true, "acctMID1alice_archivecleanup", cleanup},
      {{"Log", "LogChanged", ""}, true, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.channelName + " " + c.request.type + " " + c.request.backupType +
                 (c.bound ? "" : " (not bound)"));
    bound_->profiles = c.bound ? std::map<std::string, std::vector<std::string>>{{"acct", {"alice"}}}
                               : std::map<std::string, std::vector<std::string>>{};
    const std::size_t before = pushed().size();
    pushes_->enqueue(c.request);
    pushes_->sendRequestQueueData();
    EXPECT_EQ(pushes_->pending(), 0u);
    const auto got = pushed();
    ASSERT_EQ(got.size() - before, c.channel ? 1u : 0u);
    if (!c.channel) continue;
    EXPECT_EQ(got.back().first, c.channel);
    EXPECT_EQ(got.back().second, c.content);
  }
}

// Entries queued while the network is away wait, through any number of
// calls; the first call that finds it back sends them all, oldest first.
TEST_F(BrowserDocumentPushesTest, EntriesWaitWhileTheNetworkIsAwayAndOneLaterCallSendsThemAll) {
  reachable_ = false;
  pushes_->enqueue({"Settings", "Settings", ""});
  pushes_->enqueue({"archivecleanup", "archivecleanup", ""});
  pushes_->enqueue({"Backupset", "LocalBackupSet", ""});
  pushes_->sendRequestQueueData();
  pushes_->sendRequestQueueData();
  EXPECT_TRUE(pushed().empty());
  EXPECT_EQ(pushes_->pending(), 3u);

  reachable_ = true;
  pushes_->sendRequestQueueData();
  const auto got = pushed();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "acctMID1alice_setting");
  EXPECT_EQ(got[1].first, "acctMID1alice_archivecleanup");
  EXPECT_EQ(got[2].first, "acctMID1aliceLocalBackupSet_alice");
  EXPECT_EQ(pushes_->pending(), 0u);
}

// A push the server refuses, or whose connection drops, is traced with its
// document and the account, and is not sent again; the entries after it still
// go out.
TEST_F(BrowserDocumentPushesTest, AFailedPushIsTracedAndSentOnlyOnce) {
  const auto refuse = [&](const std::string& cname, const Value& reply) {
    stub_->control("POST", "/remote/refuse",
                   dict({{"cname", Value(cname)}, {"replies", Value::makeArray({reply})}}).toJson());
  };
  refuse("acctMID1alice_sch", dict({{"status", Value(503)}}));
  refuse("acctMID1alice_setting", dict({{"action", Value("drop")}}));
  refuse("acctMID1aliceDefault BackupSet_alice", dict({{"status", Value(500)}}));
  pushes_->enqueue({"Scheduler", "Scheduler", "online"});
  pushes_->enqueue({"Settings", "Settings", ""});
  pushes_->enqueue({"Backupset", "OnlineBackupSet", ""});
  pushes_->enqueue({"archivecleanup", "archivecleanup", ""});
  pushes_->sendRequestQueueData();
  ASSERT_EQ(pushed().size(), 4u);
  EXPECT_EQ(pushes_->pending(), 0u);
  const std::string t = trace();
  EXPECT_NE(t.find("Error code : 503  while updating scheduler details in remote User: acct Profile: alice "),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("while updating setting in remote User: acct Profile: alice "), std::string::npos) << t;
  EXPECT_NE(t.find("Error code : 500  while updating backupset in remote User: acct Profile: alice "),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("while updating periodic cleanup"), std::string::npos) << t;
  auto state = Value::fromJson(stub_->control("GET", "/remote/state", ""));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->get("pushed")->size(), 1u) << state->toJson();
  EXPECT_TRUE(state->get("pushed")->get("acctMID1alice_archivecleanup")) << state->toJson();

  // Nothing is left to send again.
  pushes_->sendRequestQueueData();
  EXPECT_EQ(pushed().size(), 4u);
}

}  // namespace
}  // namespace tarsel::test
