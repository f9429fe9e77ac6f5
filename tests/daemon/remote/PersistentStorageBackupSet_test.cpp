// The settings store's whole-set replacement over alice's real files (uid
// 1000, account "acct"): her backup-set reference files, their size lists and
// size flag files in her home; recording targets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "daemon/remote/PersistentStorageReadWrite.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using remote::persistentStorageReadWrite;

Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

class PersistentStorageBackupSet : public ::testing::Test {
 protected:
  PersistentStorageBackupSet() {
    ::chmod(root_.path().c_str(), 0755);  // alice reaches her home
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    root_.writeFile("var/lib/tarsel/logs/.keep", "");
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  }
  persistentStorageReadWrite store() { return persistentStorageReadWrite({&clock_, &accounts_, facts_, targets_, bound_}); }
  std::string home() const { return root_.at("home/alice"); }
  std::string key(const char* name) const { return fillPlaceholders(MVLocalizedString(name), {home(), "acct"}); }
  std::string flag(bool local) const {
    return fillPlaceholders(MVLocalizedString(local ? "LocalBackupsetSizeFlagPath" : "BackupsetSizeFlagPath"), {home()});
  }
  void writeHome(const std::string& path, const Value& v) const {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, v));
    for (const auto& e : fs::recursive_directory_iterator(home())) ::lchown(e.path().c_str(), 1000, 1000);
  }
  static Value read(const std::string& path) {
    auto v = readPlistFile(path);
    return v ? *v : Value();
  }
  std::string notice(const std::string& type) const {
    return "notice 100 alice acct {\"data\":{\"ChannelType\":\"" + type +
           "\",\"UserName\":\"acct\",\"profile\":\"alice\"},\"type\":\"RemoteManage\"}";
  }
  std::string trace() const { return root_.readFile("var/lib/tarsel/logs/RemoteTrace.log"); }

  TempRoot root_;
  RealAccounts accounts_;
  VirtualClock clock_;
  std::shared_ptr<FakeFacts> facts_ = std::make_shared<FakeFacts>();
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
};

TEST_F(PersistentStorageBackupSet, AReplacementKeepsKnownSizesAndMarksNewPathsForMeasuring) {
  // Size bookkeeping: the local set of any account, the online set of an
  // account that does not de-duplicate.
  struct Case {
    const char* type;
    std::int64_t accountType;
    bool local;
    const char* setKey;
    const char* firstKey;
    const char* secondKey;
  };
  const Case cases[] = {
      {"LocalBackupSet", 1, true, "LocalBackupsetPath", "LocalBackupsetSizePath", "NewLocalBackupsetSizePath"},
      {"OnlineBackupSet", 0, false, "BackupsetPath", "BackupsetSizePath", "NewOnlineBackupsetSizePath"},
      {"OnlineBackupSet", 3, false, "BackupsetPath", "BackupsetSizePath", "NewOnlineBackupsetSizePath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " of type " + std::to_string(c.accountType));
    fs::remove_all(home() + "/.local");
    facts_->type = c.accountType;
    auto targets = std::make_shared<RecordingTargets>();
    const persistentStorageReadWrite s({&clock_, &accounts_, facts_, targets, bound_});
    const std::string a = home() + "/A", b = home() + "/B", d = home() + "/D";
    writeHome(key(c.firstKey), dict({{a, Value("10")}, {b, Value("20")}}));
    writeHome(key(c.secondKey), dict({{a, Value("10")}, {b, Value("20")}, {home() + "/C", Value("5")}}));

    ASSERT_TRUE(s.updateBackupset({a, d}, c.type, "alice", "acct"));
    EXPECT_EQ(read(key(c.setKey)), Value::makeArray({Value(a), Value(d)}));
    EXPECT_EQ(read(key(c.firstKey)), dict({{a, Value("10")}, {b, Value("20")}, {d, Value("--")}}));
    EXPECT_EQ(read(key(c.secondKey)), dict({{a, Value("10")}, {d, Value("--")}}));
    EXPECT_EQ(root_.readFile(flag(c.local).substr(root_.path().size() + 1)), "acct");
    EXPECT_EQ(targets->calls(), (std::vector<std::string>{std::string("stop size calculator ") +
                                                              (c.local ? "local" : "online"),
                                                          notice(c.type)}));
    struct stat st{};
    for (const char* k : {c.setKey, c.firstKey, c.secondKey}) {
      ASSERT_EQ(::lstat(key(k).c_str(), &st), 0) << k;
      EXPECT_EQ(st.st_uid, 1000u) << k;
      EXPECT_EQ(st.st_mode & 07777, 0644u) << k;
    }

    // The same set again: nothing new, so no flag file.
    fs::remove(flag(c.local));
    ASSERT_TRUE(s.updateBackupset({a, d}, c.type, "alice", "acct"));
    EXPECT_FALSE(fs::exists(flag(c.local)));
  }
}

TEST_F(PersistentStorageBackupSet, ADeduplicatingAccountsOnlineSetLeavesTheSizeListsAndRestartsWhatFollowsIt) {
  for (std::int64_t type : {1, 2}) {
    SCOPED_TRACE(type);
    facts_->type = type;
    auto targets = std::make_shared<RecordingTargets>();
    const persistentStorageReadWrite s({&clock_, &accounts_, facts_, targets, bound_});
    const Value sizes = dict({{home() + "/A", Value("10")}});
    writeHome(key("BackupsetSizePath"), sizes);
    writeHome(key("NewOnlineBackupsetSizePath"), sizes);
    ASSERT_TRUE(s.updateBackupset({home() + "/Documents"}, "OnlineBackupSet", "alice", "acct"));
    EXPECT_EQ(read(key("BackupsetPath")), Value::makeArray({Value(home() + "/Documents")}));
    EXPECT_EQ(read(key("BackupsetSizePath")), sizes);
    EXPECT_EQ(read(key("NewOnlineBackupsetSizePath")), sizes);
    EXPECT_FALSE(fs::exists(flag(false)));
    EXPECT_EQ(targets->calls(), (std::vector<std::string>{"stop size calculator online", notice("OnlineBackupSet"),
                                                          "online set replaced acct alice"}));
  }
  // Its local set is kept as any other: no restart.
  auto targets = std::make_shared<RecordingTargets>();
  const persistentStorageReadWrite s({&clock_, &accounts_, facts_, targets, bound_});
  ASSERT_TRUE(s.updateBackupset({home() + "/Documents"}, "LocalBackupSet", "alice", "acct"));
  EXPECT_EQ(targets->calls(), (std::vector<std::string>{"stop size calculator local", notice("LocalBackupSet")}));
}

TEST_F(PersistentStorageBackupSet, ALinkOrARelativePathRefusesTheReplacementWithNoFileChanged) {
  facts_->type = 0;
  const Value sizes = dict({{home() + "/A", Value("10")}});
  writeHome(key("BackupsetSizePath"), sizes);
  root_.writeFile("etc/target.plist", "untouched");
  fs::create_directories(fs::path(key("BackupsetPath")).parent_path());
  fs::create_symlink(root_.at("etc/target.plist"), key("BackupsetPath"));
  auto s = store();
  EXPECT_FALSE(s.updateBackupset({home() + "/B"}, "OnlineBackupSet", "alice", "acct"));
  EXPECT_EQ(root_.readFile("etc/target.plist"), "untouched");
  EXPECT_TRUE(fs::is_symlink(key("BackupsetPath")));
  EXPECT_EQ(read(key("BackupsetSizePath")), sizes);
  EXPECT_FALSE(fs::exists(key("NewOnlineBackupsetSizePath")));
  EXPECT_FALSE(fs::exists(flag(false)));

  fs::remove(key("BackupsetPath"));
  EXPECT_FALSE(s.updateBackupset({"Documents"}, "OnlineBackupSet", "alice", "acct"));
  EXPECT_FALSE(fs::exists(key("BackupsetPath")));
  // Another profile's account, or a profile that is no local user.
  EXPECT_FALSE(s.updateBackupset({home() + "/B"}, "OnlineBackupSet", "alice", "other"));
  EXPECT_FALSE(s.updateBackupset({home() + "/B"}, "OnlineBackupSet", "nobody", "acct"));
  EXPECT_TRUE(targets_->calls().empty());
  EXPECT_NE(trace().find("Backup set OnlineBackupSet of acct (alice) not replaced"), std::string::npos);
}

TEST_F(PersistentStorageBackupSet, APropagatedListMergesIntoTheSetAndRestartsEverySizeAtUnknown) {
  facts_->type = 1;  // the local set keeps its sizes whatever the account
  const std::string a = home() + "/A", f = home() + "/f.txt";
  fs::create_directories(a);
  root_.writeFile("home/alice/f.txt", "f");
  fs::create_directories(home() + "/Documents");
  writeHome(key("LocalBackupsetPath"), Value::makeArray({Value(a), Value(f)}));
  writeHome(key("LocalBackupsetSizePath"), dict({{a, Value("10")}, {f, Value("1")}}));
  auto s = store();
  // "Documents" is her folder, ":Music" too through the colon; A goes.
  ASSERT_TRUE(s.updateBackupsetFromPropagation("Documents\\1\\n" + a + "\\0\\n:Music\\1\\nnew.txt\\1",
                                               "LocalBackupSet", "alice", "acct", false));
  const Value set = read(key("LocalBackupsetPath"));
  std::vector<std::string> paths;
  for (const Value& v : set.array()) paths.push_back(v.string());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/new.txt", home() + "/Documents", home() + "/Music", f}));
  Value unknown = Value::makeDictionary();
  for (const auto& path : paths) unknown.set(path, Value("--"));
  EXPECT_EQ(read(key("LocalBackupsetSizePath")), unknown);
  EXPECT_EQ(read(key("NewLocalBackupsetSizePath")), unknown);
  EXPECT_EQ(root_.readFile(flag(true).substr(root_.path().size() + 1)), "acct");
  EXPECT_TRUE(targets_->calls().empty());  // the callers send the notice
}

TEST_F(PersistentStorageBackupSet, APropagatedListOfADeduplicatingAccountsOnlineSetAsksForItsRestart) {
  facts_->type = 2;
  const Value sizes = dict({{home() + "/A", Value("10")}});
  writeHome(key("BackupsetSizePath"), sizes);
  auto s = store();
  ASSERT_TRUE(s.updateBackupsetFromPropagation("Documents\\1", "OnlineBackupSet", "alice", "acct", false));
  // The administrator's: two entries without a line break, and no cache or watcher.
  ASSERT_TRUE(s.updateBackupsetFromPropagation("/x\\1 /y\\1", "OnlineBackupSet", "alice", "acct", true));
  EXPECT_EQ(targets_->calls(), (std::vector<std::string>{"online set replaced acct alice",
                                                         "online set replaced acct alice (restart only)"}));
  EXPECT_EQ(read(key("BackupsetSizePath")), sizes);
  EXPECT_FALSE(fs::exists(flag(false)));
  EXPECT_EQ(read(key("BackupsetPath")).size(), 3u);
  EXPECT_NE(trace().find("BackupsertReceived"), std::string::npos);
}

}  // namespace
}  // namespace tarsel::test
