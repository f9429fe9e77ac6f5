// The web-socket flow's propagated sections over real files: alice (uid
// 1000) is bound to the account "acct"; her time store is root's, outside her
// home; her application settings, schedule and backup sets are real; the
// targets record the notices and the install decisions are recorded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "daemon/remote/websocket/WebSocketPropagation.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "tests/daemon/remote/AliceSettingsFiles.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using remote::persistentStorageReadWrite;
using remote::PropagationStampStore;
using remote::WebSocketPropagation;

Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

// A field as the server writes it: JSON text of {"time", "value", ...}.
Value field(std::int64_t time, const Value& value, std::initializer_list<std::pair<const std::string, Value>> more = {}) {
  // The result is a string holding JSON, not a nested dictionary, so the flow has to parse each
  // field before it sees the time. Extra members such as "machines" go beside the value.
  Value v = dict({{"time", Value(time)}, {"value", value}});
  for (const auto& [k, x] : more) v.set(k, x);
  return Value(v.toJson());
}

Value message(std::initializer_list<std::pair<const std::string, Value>> sections) {
  return dict({{"content", dict(sections)}});
}

// Joins a real store and a real time record on files under a temporary root with faked account
// facts, bindings and targets. Each test gets its own root and starts without any propagated
// times.
class WebSocketPropagationApply : public ::testing::Test {
 protected:
  WebSocketPropagationApply() {
    ::chmod(root_.path().c_str(), 0755);
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    // The placeholder brings the log folder into being. The install test reads RemoteTrace.log
    // from there.
    root_.writeFile("var/lib/tarsel/logs/.keep", "");
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    std::filesystem::create_directories(
        std::filesystem::path(remote::SettingLocks::lockFilePath("acct")).parent_path());
    machine_->serial = "SER1";
    machine_->prettyName = "AlicePC";
    // The clock and the accounts are handed over as bare pointers. Both members are declared
    // before store_ and so are destroyed after it.
    store_ = std::make_shared<persistentStorageReadWrite>(withMounts({&clock_, accounts_.get(), facts_, targets_, bound_}));
    WebSocketPropagation::Services s;
    // Looks store_ up on each call, so the flow gets whatever store the fixture holds at that
    // moment.
    s.store = [this] { return std::shared_ptr<const persistentStorageReadWrite>(store_); };
    // The same object that time() reads, so a test sees the times the flow has recorded.
    s.times = times_;
    s.profileAccounts = bound_;
    s.accounts = accounts_;
    s.machine = machine_;
    s.mounts = noVolumes();
    // Records the decision as "user profile" in place of running an installer.
    s.executeInstall = [this](const std::string& user, const std::string& profile) {
      installs_.push_back(user + " " + profile);
    };
    propagation_ = std::make_unique<WebSocketPropagation>(std::move(s));
  }
  std::string own() const {
    // The form in which a policy names a computer: its id, an underscore and its name.
    return MVUtility::machineIDForRemoteMange(*machine_).value_or("") + "_" + MVUtility::machineName(*machine_);
  }
  std::string appSettings() const { return files_.appSettings(); }
  void writeAppSettings(const Value& v) const { files_.writeAppSettings(v); }
  Value partialExclusions() const { return files_.partialExclusions(); }
  std::optional<std::int64_t> time(const std::string& key) const { return times_->stampOf(key, "acct", "alice"); }
  Value onlineSchedule() const { return AliceSettingsFiles::onlineSchedule(*store_); }
  // Gives alice a baseline, so later propagations apply.
  void baseline() { ASSERT_TRUE(propagation_->shouldAcceptWebsockPropagationChanges("seen", 1, "acct", std::nullopt, "alice")); }

  // Declared first so that it is destroyed last, and because files_ is built from it.
  TempRoot root_;
  AliceSettingsFiles files_{root_};
  std::shared_ptr<RealAccounts> accounts_ = std::make_shared<RealAccounts>();
  VirtualClock clock_;
  std::shared_ptr<FakeMachineIdentity> machine_ = std::make_shared<FakeMachineIdentity>();
  std::shared_ptr<FakeFacts> facts_ = std::make_shared<FakeFacts>();
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  std::shared_ptr<persistentStorageReadWrite> store_;
  // The name is also the file's: the times land in WebsockPropagationDetails.plist in the
  // profile's folder.
  std::shared_ptr<PropagationStampStore> times_ =
      std::make_shared<PropagationStampStore>("WebsockPropagationDetails", false);
  std::unique_ptr<WebSocketPropagation> propagation_;
  std::vector<std::string> installs_;
};

TEST_F(WebSocketPropagationApply, TheTimeRuleTakesOnlyANewerTimeUnderItsStoreKey) {
  struct Case {
    std::string key;
    std::int64_t time;
    std::optional<std::string> set;
    bool accepted;
    std::string storeKey;
  };
  // The rows share one record and must run in this order. 100 is taken, 100 again is refused
  // because it is not newer, and 101 is taken. "LocalBackupSet_alice" and "LocalBackupSet" lead to
  // the same key freqLB, so the second 7 is refused, while freqDB has its own time and accepts it.
  const Case cases[] = {
      {"chk_cdp", 100, std::nullopt, true, "chk_cdp"},
      {"chk_cdp", 100, std::nullopt, false, "chk_cdp"},
      {"chk_cdp", 101, std::nullopt, true, "chk_cdp"},
      {"lock", 5, std::nullopt, true, "lockinfo"},
      {"freq", 7, "LocalBackupSet_alice", true, "freqLB"},
      {"freq", 7, "LocalBackupSet", false, "freqLB"},
      {"freq", 7, "Default BackupSet", true, "freqDB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(propagation_->shouldAcceptWebsockPropagationChanges(c.key, c.time, "acct", c.set, "alice"), c.accepted)
        << c.key << " " << c.time;
  for (const auto& c : cases) EXPECT_TRUE(time(c.storeKey)) << c.storeKey;
  EXPECT_EQ(time("chk_cdp"), 101);
  EXPECT_EQ(time("lockinfo"), 5);
  EXPECT_EQ(time("freqLB"), 7);
  EXPECT_EQ(time("freqDB"), 7);
  // Times are filed by account and then by key, so one profile's file can hold several accounts.
  const auto stored = readPlistFile(root_.at("var/lib/tarsel/remote/alice/WebsockPropagationDetails.plist"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get("acct")->get("chk_cdp")->integer(), 101);
}

TEST_F(WebSocketPropagationApply, TheFirstPropagationIsABaselineButLocksAndTheSwitchHold) {
  writeAppSettings(dict({{"acct", dict({{"Partial File Exclusion", dict({{"old", Value(true)}})}})}}));
  // Both sections carry the same time, which shows the exclusion list and the lock being treated
  // differently under equal conditions.
  const auto policy = [](std::int64_t t, const std::string& list) {
    return message({{"settings", Value::makeArray({dict({{"lst_partexclude", field(t, Value(list))}})})},
                    {"config", Value::makeArray({dict({{"lock", field(t, Value("1"))}})})}});
  };
  // No time has been recorded yet, so the list is left as it was though its time 50 is kept. The
  // lock is written at once.
  propagation_->parseWebsockPropagationData(policy(50, "*.iso1"), "", "acct", "alice", false);
  EXPECT_EQ(partialExclusions(), dict({{"old", Value(true)}}));
  EXPECT_EQ(time("lst_partexclude"), 50);
  ASSERT_TRUE(remote::SettingLocks::readLockDetails("acct"));
  EXPECT_EQ(remote::SettingLocks::readLockDetails("acct")->get("chk_cdp")->asInteger(), 1);

  // The same times again: nothing; newer ones: applied.
  propagation_->parseWebsockPropagationData(policy(50, "*.bak1"), "", "acct", "alice", false);
  EXPECT_EQ(partialExclusions(), dict({{"old", Value(true)}}));
  propagation_->parseWebsockPropagationData(policy(51, "*.bak1"), "", "acct", "alice", false);
  // The new list takes the place of the old one instead of joining it, so "old" is gone. The "1"
  // at the end of "*.bak1" became the flag.
  EXPECT_EQ(partialExclusions(), dict({{"*.bak", Value(true)}}));
  EXPECT_EQ(time("lst_partexclude"), 51);
}

TEST_F(WebSocketPropagationApply, ASubAccountsFirstPropagationIsAppliedAtOnce) {
  // No baseline is set up here. For a sub-account, the last argument true, the schedule is applied
  // on first contact, where the previous test saw its list just recorded.
  const Value policy = message({{"scheduler", Value::makeArray({dict({{"bksetname", Value("Default BackupSet")},
                                                                        {"freq", field(9, Value("4"))},
                                                                        {"misssch_mac", field(9, Value("1"))},
                                                                        {"desknoti_mac", field(9, Value("1"))}})})}});
  propagation_->parseWebsockPropagationData(policy, "parent", "acct", "alice", true);
  EXPECT_EQ(onlineSchedule().stringFor("freq"), "4");
  // The set's name picks the ending of the key: "Default BackupSet" gives freqDB.
  EXPECT_EQ(time("freqDB"), 9);
  // Never taken from this flow.
  EXPECT_EQ(time("misssch_macDB"), std::nullopt);
  EXPECT_EQ(time("desknoti_macDB"), std::nullopt);
  // The last recorded call is the notice that tells alice's applications which section changed.
  EXPECT_EQ(targets_->calls().back(),
            "notice 100 alice acct {\"data\":{\"ChannelType\":\"Scheduler\",\"UserName\":\"acct\",\"profile\":"
            "\"alice\"},\"type\":\"RemoteManage\"}");
}

TEST_F(WebSocketPropagationApply, ABackupSetIsReplacedWithoutItsUncheckedEntries) {
  // Without this the set would count as a first propagation and be recorded but not replaced.
  baseline();
  // One time covers the whole set, not each path. The entries try a plain name, a trailing
  // backslash, an unchecked path and a colon.
  const Value content = dict({{"time", Value(30)},
                              {"value", Value::makeArray({dict({{"path", Value("Documents")}, {"chk", Value("1")}}),
                                                          dict({{"path", Value("srv/data\\")}, {"chk", Value("1")}}),
                                                          dict({{"path", Value("tmp/skip")}, {"chk", Value("0")}}),
                                                          dict({{"path", Value("Pics:Old")}, {"chk", Value("1")}})})}});
  // The server's names end in "_MAC", which is not part of the local set's name: the content
  // arrives in LocalBackupSet.
  const Value policy = message({{"backupset", Value::makeArray({dict({{"bkpsetname", Value("LocalBackupSet_MAC")},
                                                                        {"bkpcontent", Value(content.toJson())}}),
                                                                  dict({{"bkpsetname", Value("Other_MAC")},
                                                                        {"bkpcontent", Value(content.toJson())}})})}});
  propagation_->parseWebsockPropagationData(policy, "", "acct", "alice", false);
  const std::string home = root_.at("home/alice");
  // "Documents" is placed under the home folder and "srv/data\" becomes /srv/data. "tmp/skip" is
  // left out because its chk is 0, and "Pics:Old" loses its colon.
  EXPECT_EQ(store_->getBackupsetChanges("LocalBackupSet", "alice", "acct"),
            home + "/Documents\r\n/srv/data\r\n" + home + "/PicsOld\r\n");
  EXPECT_EQ(time("LocalBackupSetLB"), 30);
  // The same time again replaces nothing.
  ASSERT_TRUE(store_->updateBackupset({"/kept"}, "LocalBackupSet", "alice", "acct"));
  propagation_->parseWebsockPropagationData(policy, "", "acct", "alice", false);
  EXPECT_EQ(store_->getBackupsetChanges("LocalBackupSet", "alice", "acct"), "/kept\r\n");
}

TEST_F(WebSocketPropagationApply, AnInstallRunsOnlyForThisMachineAndNotOnACleanInstall) {
  struct Case {
    std::string machines;
    bool baseline;
    bool installs;
  };
  // An install needs two things: the list names this machine, and earlier times exist. The first
  // row lacks the one and the last row lacks the other.
  const Case cases[] = {
      {"OTHER_Box", true, false},
      {"", true, false},  // filled below with this machine's entry
      {"", false, false},
  };
  // Raised before each use, so the policies carry 11, 12 and 13 and none is turned down for an old
  // time.
  int stamp = 10;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The list is separated by commas, and this machine stands second in it, so the whole list has
    // to be searched.
    const std::string machines = c.machines.empty() ? "OTHER_Box," + own() : c.machines;
    // Removing the file makes the profile look new again. Without this, times from the previous
    // row would serve as a baseline for the last one.
    std::filesystem::remove(root_.at("var/lib/tarsel/remote/alice/WebsockPropagationDetails.plist"));
    if (c.baseline) baseline();
    installs_.clear();
    const Value policy =
        message({{"config", Value::makeArray({dict({{"swupdate", field(++stamp, Value(1), {{"machines", Value(machines)}})}})})}});
    propagation_->parseWebsockPropagationData(policy, "", "acct", "alice", false);
    // Just the middle row, index 1, has both the machine's name and a baseline.
    EXPECT_EQ(installs_.size(), i == 1 ? 1u : 0u) << machines << " baseline " << c.baseline;
  }
  // The clean install was traced.
  EXPECT_NE(root_.readFile("var/lib/tarsel/logs/RemoteTrace.log").find("Prop:Skipping software update on clean install"),
            std::string::npos);
}

TEST_F(WebSocketPropagationApply, AComputerLeavingTheAccountForgetsOnlyThatAccountsTimes) {
  ASSERT_TRUE(propagation_->shouldAcceptWebsockPropagationChanges("chk_cdp", 4, "acct", std::nullopt, "alice"));
  ASSERT_TRUE(propagation_->shouldAcceptWebsockPropagationChanges("chk_cdp", 4, "other", std::nullopt, "alice"));
  // A second object with the same name works on the same file, and times_ sees the entry gone on
  // its next read. Removal must therefore not rely on a state kept in one object.
  PropagationStampStore("WebsockPropagationDetails", false).removeEntry("acct", "alice");
  EXPECT_EQ(time("chk_cdp"), std::nullopt);
  EXPECT_EQ(times_->stampOf("chk_cdp", "other", "alice"), 4);
  // Having no entry for the account is what marks a clean install, so after leaving, the next
  // propagation counts as a first one. The other account keeps its history under the same profile.
  EXPECT_TRUE(propagation_->checkCleanInstalForUser("acct", "alice"));
  EXPECT_FALSE(propagation_->checkCleanInstalForUser("other", "alice"));
}

TEST_F(WebSocketPropagationApply, AnAccountNotBoundToTheProfileChangesNothing) {
  // alice now belongs to another account. The sub-account flag is true below and a lock would be
  // taken even at first contact, so the refusal can be put down to the binding.
  bound_->profiles = {{"other", {"alice"}}};
  propagation_->parseWebsockPropagationData(
      message({{"config", Value::makeArray({dict({{"lock", field(3, Value("1"))}})})}}), "", "acct", "alice", true);
  // Neither the time nor the lock is stored, so the same policy could still be accepted once the
  // account is bound.
  EXPECT_EQ(time("lockinfo"), std::nullopt);
  EXPECT_FALSE(remote::SettingLocks::readLockDetails("acct"));
}

}  // namespace
}  // namespace tarsel::test
