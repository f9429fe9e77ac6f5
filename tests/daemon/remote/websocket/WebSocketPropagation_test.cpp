// Settings an account or administrator propagates over the notification
// socket: only messages meant for this account's user or groups are taken,
// each field only when it is newer than the last one applied and not locked
// (an administrator's message passes the locks), and the server's copy of the
// changed document follows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "daemon/remote/settings/SettingLocks.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/remote/websocket/WebSocketParserFixture.h"

namespace tarsel::test {
namespace {

// The time store: a field is newer when its time passes the stored one.
class FakePropagationStore final : public remote::WebSocketPropagationStore {
 public:
  void parseWebsockPropagationData(const Value& message, const std::string& parent, const std::string& user,
                                   const std::string& profile, bool isSubAccount) override {
    std::lock_guard lock(mu);
    policies.push_back(message.stringFor("channeltype") + " " + parent + "/" + user + "/" + profile +
                       (isSubAccount ? " sub" : ""));
  }
  bool shouldAcceptWebsockPropagationChanges(const std::string& key, std::int64_t time, const std::string&,
                                             const std::optional<std::string>&, const std::string&) override {
    std::lock_guard lock(mu);
    if (times.count(key) && times[key] >= time) return false;
    times[key] = time;
    return true;
  }
  std::mutex mu;
  std::map<std::string, std::int64_t> times;
  std::vector<std::string> policies;
};

// What the console handler was handed: "kind data".
class RecordingHandler final : public remote::ChannelRequestHandler {
 public:
  void parseData(const Value& data, const std::optional<std::string>& channel) override {
    std::lock_guard lock(mu);
    seen.push_back(channel.value_or("") + " " + data.toJson());
  }
  std::optional<Value> parseWebSockData(const Value& data, const std::optional<std::string>& channel) override {
    std::lock_guard lock(mu);
    seen.push_back(channel.value_or("") + " " + data.toJson());
    return Value("0");  // answers the marker
  }
  std::vector<std::string> documents() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : seen)
      if (s.rfind("bkplocsize", 0) != 0) out.push_back(s);
    return out;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class WebSocketPropagationTest : public WebSocketParserTest {
 protected:
  void SetUp() override {
    WebSocketParserTest::SetUp();
    client_->handler = handler_;
    auto s = parserServices();
    s.propagation = store_;
    s.pushDataToDB = [this](const std::string& type) {
      std::lock_guard lock(mu_);
      copies_.push_back(type);
    };
    s.removeComputer = [this](const std::string& user, const std::string& profile, const Value&) {
      std::lock_guard lock(mu_);
      copies_.push_back("removed " + user + "/" + profile);
    };
    s.fetchGroups = [] { return std::optional<std::set<std::string>>({"sales"}); };
    open(std::make_shared<remote::WebSocketMessageParser>(s, parserIdentity()));
    serverSends(R"({"channeltype": "timeout", "content": "30"})");  // the groups: "sales"
    settle();
  }
  // A propagation of one field `key` with `value` at `time`.
  void propagate(const std::string& kind, const std::string& target, const std::string& fields,
                 const std::string& extra = "") {
    serverSends(R"({"channeltype": ")" + kind + "\", " + target + R"(, "content": [)" + fields + "]" + extra + "}");
  }
  static std::string field(const std::string& key, const std::string& value, int time) {
    return "\"" + key + "\": " + Value(Value::makeDictionary({{"time", time}, {"value", value}}).toJson()).toJson();
  }
  std::vector<std::string> copies() {
    std::lock_guard lock(mu_);
    return copies_;
  }

  std::shared_ptr<FakePropagationStore> store_ = std::make_shared<FakePropagationStore>();
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::vector<std::string> copies_;
};

TEST_F(WebSocketPropagationTest, OnlyMessagesMeantForThisAccountAreTakenEachFieldOnceNewer) {
  // Other groups, other users: nothing.
  propagate("settings", R"("grp": "finance,hr", "cname": "zed")", "{" + field("chk_cdp", "1", 5) + "}");
  settle();
  EXPECT_TRUE(handler_->documents().empty());
  EXPECT_TRUE(copies().empty());
  // The user by name, a group of the user, "all": taken while newer.
  propagate("settings", R"("cname": "zed,acct")", "{" + field("chk_cdp", "1", 5) + "}");
  propagate("settings", R"("grp": "sales")", "{" + field("chk_cdp", "0", 5) + "}");  // not newer
  propagate("settings", R"("grp": "all")", "{" + field("chk_cdp", "0", 6) + ", " + field("chk_wake", "1", 1) + "}");
  settle();
  EXPECT_EQ(handler_->documents(), (std::vector<std::string>{R"(settings {"chk_cdp":"1"})",
                                                             R"(settings {"chk_cdp":"0","chk_wake":"1"})"}));
  EXPECT_EQ(copies(), (std::vector<std::string>{"Settings", "Settings"}));
}

TEST_F(WebSocketPropagationTest, LockedFieldsAreLeftOutUnlessAnAdministratorSentThem) {
  std::filesystem::create_directories(root_.at("var/lib/tarsel/users/acct"));
  ASSERT_TRUE(remote::SettingLocks::writeLockDetails(remote::SettingLocks::getLockState("1"), "acct").isOk());
  propagate("settings", R"("grp": "all")", "{" + field("chk_cdp", "1", 5) + "}");
  settle();
  EXPECT_TRUE(handler_->documents().empty());
  propagate("settings", R"("grp": "all")", "{" + field("chk_cdp", "1", 6) + "}", R"(, "isAdmin": true)");
  settle();
  EXPECT_EQ(handler_->documents(), (std::vector<std::string>{R"(settings {"chk_cdp":"1"})"}));
}

TEST_F(WebSocketPropagationTest, APropagatedPartialListKeepsTheAccountsOtherNames) {
  aliceFile(".local/share/tarsel/appDefaultSettings.plist",
            R"(<plist version="1.0"><dict><key>acct</key><dict><key>Partial File Exclusion</key><dict>)"
            R"(<key>keep</key><integer>1</integer><key>tmp</key><integer>1</integer></dict></dict></dict></plist>)");
  propagate("settings", R"("grp": "all")", "{" + field("lst_partexclude", "tmp0\\\r\nnew1", 5) + "}");
  settle();
  EXPECT_EQ(handler_->documents(),
            (std::vector<std::string>{R"(settings {"lst_partexclude":"tmp0\r\nnew1\r\nkeep1"})"}));
}

TEST_F(WebSocketPropagationTest, KindsTheFilterIgnoresOrTakesApart) {
  // An hourly schedule is ignored whole; a backup set not for this platform too.
  propagate("scheduler", R"("grp": "all")", "{" + field("freq", "Hourly", 1) + ", " + field("bksetname", "Default BackupSet", 1) + "}");
  propagate("defaultbackupset", R"("grp": "all")", "{" + field("bkpsetname", "Default BackupSet_MAC", 1) + "}",
            R"(, "type": "win")");
  settle();
  EXPECT_TRUE(handler_->documents().empty());
  // A daily schedule reaches the handler for this profile's set.
  propagate("scheduler", R"("grp": "sales")", "{" + field("freq", "Daily", 2) + ", " + field("bksetname", "Default BackupSet", 2) + "}");
  // "lockinfo" for the empty group name is applied.
  std::filesystem::create_directories(root_.at("var/lib/tarsel/users/acct"));
  propagate("lockinfo", R"("grp": "")", "{" + field("lock", "01", 3) + "}");
  // "policy" goes to the store whole.
  serverSends(R"({"channeltype": "policy", "grp": "all", "content": [{}]})");
  settle();
  EXPECT_EQ(handler_->documents(),
            (std::vector<std::string>{R"(scheduler [{"bksetname":"Default BackupSet_alice","freq":"Daily"}])"}));
  const auto locks = remote::SettingLocks::readLockDetails("acct");
  ASSERT_TRUE(locks);
  EXPECT_EQ(locks->integerFor("chk_7dayalert"), 1);
  std::lock_guard lock(store_->mu);
  EXPECT_EQ(store_->policies, (std::vector<std::string>{"policy /acct/alice sub"}));
}

TEST_F(WebSocketPropagationTest, ARemovalForOtherGroupsStillReachesItsCheck) {
  const std::string other = R"({"cname": "acct", "pname": "alice", "mid": "M2", "hname": "alice-pc"})";
  const std::string mine = R"({"cname": "acct", "pname": "alice", "mid": "M1", "hname": "alice-pc"})";
  serverSends(R"({"channeltype": "deletecomputer", "grp": "finance", "content": [)" + other + "]}");
  settle();
  EXPECT_TRUE(copies().empty());
  serverSends(R"({"channeltype": "deletecomputer", "grp": "finance", "content": [)" + mine + "]}");
  settle();
  EXPECT_EQ(copies(), (std::vector<std::string>{"removed acct/alice"}));
}

// A propagated or adopted path list changes the set through a whole-set
// replacement: the paths the set already held keep their measured sizes and
// only the new ones wait to be measured ("--"). Applying the merged list as an
// add-or-remove list would restart every size.
TEST_F(WebSocketPropagationTest, AMergedBackupSetKeepsTheSizesOfThePathsItAlreadyHeld) {
  namespace fs = std::filesystem;
  const std::string home = root_.at("home/alice");
  const auto key = [&](const char* name) { return fillPlaceholders(MVLocalizedString(name), {home, "acct"}); };
  const auto writeHome = [&](const std::string& path, const Value& v) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, v));
    for (const auto& e : fs::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), 1000, 1000);
  };
  const auto read = [](const std::string& path) {
    auto v = readPlistFile(path);
    return v ? *v : Value();
  };
  struct Case {
    bool adopted;
    const char* kind;
    const char* setName;  // as the console names it
    const char* setKey;
    const char* firstKey;
    const char* secondKey;
  };
  const Case cases[] = {
      {false, "localbackupset", "LocalBackupSet_MAC", "LocalBackupsetPath", "LocalBackupsetSizePath",
       "NewLocalBackupsetSizePath"},
      {false, "defaultbackupset", "Default BackupSet_MAC", "BackupsetPath", "BackupsetSizePath",
       "NewOnlineBackupsetSizePath"},
      {true, "localbackupset", "LocalBackupSet_other", "LocalBackupsetPath", "LocalBackupsetSizePath",
       "NewLocalBackupsetSizePath"},
      {true, "defaultbackupset", "Default BackupSet_other", "BackupsetPath", "BackupsetSizePath",
       "NewOnlineBackupsetSizePath"},
  };
  facts_->type = 0;  // an account that does not de-duplicate: both sets keep size lists
  int time = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.adopted ? " adopted" : " propagated"));
    fs::remove_all(home + "/.local");
    const std::string a = home + "/A", gone = home + "/Gone";
    fs::create_directories(a);
    fs::create_directories(gone);
    writeHome(key(c.setKey), Value::makeArray({Value(a), Value(gone)}));
    writeHome(key(c.firstKey), Value::makeDictionary({{a, Value("10 KB")}, {gone, Value("3 KB")}}));
    writeHome(key(c.secondKey), Value::makeDictionary({{a, Value("10 KB")}, {gone, Value("3 KB")}}));
    const std::string list = Value::makeArray({Value::makeDictionary({{"path", Value("new.txt")}, {"chk", Value("1")}}),
                                               Value::makeDictionary({{"path", Value(gone)}, {"chk", Value("0")}})})
                                 .toJson();
    if (c.adopted) {
      parser_->parseBackupSetFromAdoptedMachine(
          Value::makeArray({Value::makeDictionary({{"bkpsetname", Value(c.setName)}, {"bkpcontent", Value(list)}})}));
    } else {
      ++time;
      propagate(c.kind, R"("grp": "all")",
                "{" + field("bkpsetname", c.setName, time) + ", " + field("bkpcontent", list, time) + "}",
                R"(, "type": "mac")");
      settle();
    }
    std::vector<std::string> paths;
    const Value set = read(key(c.setKey));
    ASSERT_TRUE(set.isArray());
    for (const Value& v : set.array()) paths.push_back(v.string());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/new.txt", a}));
    const Value sizes = Value::makeDictionary({{a, Value("10 KB")}, {"/new.txt", Value("--")}});
    EXPECT_EQ(read(key(c.firstKey)), sizes);
    EXPECT_EQ(read(key(c.secondKey)), sizes);
  }
  // The propagated sets still reach the server's copy.
  EXPECT_EQ(copies(), (std::vector<std::string>{"LocalBackupSet", "OnlineBackupSet"}));
}

}  // namespace
}  // namespace tarsel::test
