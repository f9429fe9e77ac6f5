// The settings store's lock notices and lock test: the notices go to every
// desktop application signed in to the account (recording targets); the lock
// test reads the account's real lock file.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "foundation/runtime/VirtualClock.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using remote::persistentStorageReadWrite;

// Collects the store's notices in targets_ as text lines, so a test compares the whole list of
// calls in order, repeats included. The stores made within one test share these targets, and the
// calls of successive stores add up in one list.
class PersistentStorageLocks : public ::testing::Test {
 protected:
  // The argument is what the injected consoleUser answers: a name for somebody at the console,
  // nullopt for nobody.
  persistentStorageReadWrite store(std::optional<std::string> console) {
    persistentStorageReadWrite::Services s{&clock_, &accounts_, std::make_shared<FakeFacts>(), targets_,
                                           std::make_shared<FakeProfileAccounts>()};
    s.consoleUser = [console] { return console; };
    s.mounts = noVolumes();
    return persistentStorageReadWrite(std::move(s));
  }
  // The comparison is one of text, so the order of the JSON keys counts as well as their values.
  static std::string notice(const std::string& profile, const std::string& tab) {
    return "account notice 100 acct {\"data\":{\"ChannelType\":\"UpdateLockDetails\",\"UserName\":\"acct\","
           "\"profile\":\"" + profile + "\",\"tabType\":\"" + tab + "\"},\"type\":\"RemoteManage\"}";
  }

  TempRoot root_;
  RealAccounts accounts_;
  VirtualClock clock_;
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
};

TEST_F(PersistentStorageLocks, EachLockNameTellsItsPaneOnce) {
  // Ones and zeros are mixed on purpose: a notice goes out whether the lock is on or off. The
  // expected panes follow the sorted keys, capitals first, and two locks of one pane, such as
  // freqLB and nxttrftimeDB, give "sch" twice.
  const Value locks = Value::makeDictionary({{"Default BackupSet", Value(1)},
                                             {"LocalBackupSet", Value(0)},
                                             {"arch_cleanup", Value(1)},
                                             {"chk_cdp", Value(1)},
                                             {"exclude", Value(0)},
                                             {"freqLB", Value(1)},
                                             {"nxttrftimeDB", Value(0)}});
  store("bob").updateUIonAdminLockWithKey(locks, "acct");
  EXPECT_EQ(targets_->calls(),
            (std::vector<std::string>{notice("bob", "bck"), notice("bob", "bck"), notice("bob", "periodic_Cleanup"),
                                      notice("bob", "set"), notice("bob", "exc"), notice("bob", "sch"),
                                      notice("bob", "sch")}));
}

TEST_F(PersistentStorageLocks, TheProfileOfANoticeIsTheConsoleUsersOrElseTheGivenOne) {
  // The console user bob wins over the given alice, who counts when nobody is at the console.
  store("bob").updateLockChangesInClientWithUsername("acct", "alice");
  store(std::nullopt).updateLockChangesInClientWithUsername("acct", "alice");
  // This call is given no profile, so without a console user the notice carries an empty one.
  store(std::nullopt).updateUIonAdminLockWithKey(Value::makeDictionary({{"chk_cdp", Value(1)}}), "acct");
  // A value that is no dictionary adds no notice: four calls leave three lines.
  store("bob").updateUIonAdminLockWithKey(Value("no dictionary"), "acct");
  EXPECT_EQ(targets_->calls(),
            (std::vector<std::string>{notice("bob", "AllTabs"), notice("alice", "AllTabs"), notice("", "set")}));
}

TEST_F(PersistentStorageLocks, ALockedContinuousProtectionRefusesItsFrequency) {
  const std::string path = remote::SettingLocks::lockFilePath("acct");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto s = store(std::nullopt);
  // No lock details are written yet, so the change is accepted.
  EXPECT_TRUE(s.shouldAcceptPropagationChangesforOpForLock("cmb_cdp", "acct", std::nullopt));
  ASSERT_TRUE(remote::SettingLocks::writeLockDetails(remote::SettingLocks::getLockState("1"), "acct"));
  EXPECT_FALSE(s.shouldAcceptPropagationChangesforOpForLock("cmb_cdp", "acct", std::nullopt));
  // The same lock leaves "freq" of the local set open, and the account "other" is untouched by the
  // lock of "acct".
  EXPECT_TRUE(s.shouldAcceptPropagationChangesforOpForLock("freq", "acct", std::string("LocalBackupSet")));
  EXPECT_TRUE(s.shouldAcceptPropagationChangesforOpForLock("cmb_cdp", "other", std::nullopt));
}

}  // namespace
}  // namespace tarsel::test
