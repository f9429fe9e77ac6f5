// An administrator's changes over real files: the parent "Acme" has two
// sub-accounts signed in here, "acct" on alice's profile and "other" on
// bob's. The administrator propagation hands its change records to the
// propagation parser built with the administrator's own id store (root's,
// outside the homes); alice's application settings and schedule are real.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/remote/propagation/AccountPropagation.h"
#include "daemon/remote/propagation/AdministratorPropagation.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/AliceSettingsFiles.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/support/GzipText.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using remote::AccountPropagation;
using remote::AdministratorChangeApplier;
using remote::AdministratorPropagation;
using remote::persistentStorageReadWrite;
using remote::PropagationStampStore;
namespace locks = remote::SettingLocks;

Value dict(std::initializer_list<std::pair<const std::string, Value>> items = {}) { return Value::makeDictionary(items); }

class AdministratorChangesTest : public ::testing::Test {
 protected:
  AdministratorChangesTest() {
    AliceSettingsFiles::makeHomes(root_);
    bound_->profiles = {{"acct", {"alice"}}, {"other", {"bob"}}};
    store_ = std::make_shared<persistentStorageReadWrite>(withMounts({&clock_, &accounts_, facts_, targets_, bound_}));

    AccountPropagation::Services parser;
    parser.store = [this] { return std::shared_ptr<const persistentStorageReadWrite>(store_); };
    parser.ids = adminIds_;
    parser.profileAccounts = bound_;
    parser.pushToServerCopy = [this](const std::vector<std::string>& profiles) {
      for (const auto& p : profiles) pushed_.push_back(p);
    };
    registry_.addSubaccountName("acct", "alice", "Acme");
    registry_.addSubaccountName("other", "bob", "Acme");
    AdministratorPropagation::Services s;
    s.registry = &registry_;
    s.applier = std::make_shared<AdministratorChangeApplier>(std::make_shared<AccountPropagation>(std::move(parser)));
    s.settingsStore = [this] { return std::shared_ptr<const persistentStorageReadWrite>(store_); };
    s.executeInstallOperation = [] {};
    s.installIdPath = root_.at("var/lib/tarsel/AdminRemoteInstallDetails.plist");
    s.newInstallMarkerPath = root_.at("var/lib/tarsel/NewInstall");
    s.restartRecordPath = root_.at("var/lib/tarsel/RemoteLoginCount.plist");
    admin_ = std::make_unique<AdministratorPropagation>(std::move(s));
  }
  std::optional<std::int64_t> adminStamp(const std::string& key, const std::string& user = "acct",
                                         const std::string& profile = "alice") const {
    return adminIds_->stampOf(key, user, profile);
  }
  Value onlineSchedule() const { return AliceSettingsFiles::onlineSchedule(*store_); }
  std::vector<std::string> notices() const { return targets_->notices(); }

  TempRoot root_;
  AliceSettingsFiles files_{root_};
  RealAccounts accounts_;
  VirtualClock clock_;
  std::shared_ptr<FakeFacts> facts_ = std::make_shared<FakeFacts>();
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  std::shared_ptr<persistentStorageReadWrite> store_;
  std::shared_ptr<PropagationStampStore> adminIds_ =
      std::make_shared<PropagationStampStore>("AdminConsolePropagationDetails", true);
  UserDS registry_{UserDS::Services{}};
  std::unique_ptr<AdministratorPropagation> admin_;
  std::vector<std::string> pushed_;
};

TEST_F(AdministratorChangesTest, AChannelTextAppliesItsChangesToTheTargetedUserAndOnlyTheLockToAnother) {
  files_.writeAppSettings(dict({{"acct", dict({{"Partial File Exclusion", dict({{"old", Value(true)}})}})}}));
  // alice's account has the schedule locked: an administrator's change is
  // applied all the same.
  const Value aliceLocks = locks::getLockState("0000000000011");
  std::filesystem::create_directories(std::filesystem::path(locks::lockFilePath("acct")).parent_path());
  ASSERT_TRUE(locks::writeLockDetails(aliceLocks, "acct").isOk());
  admin_->parsePropagationDataForAdminAcc(
      gzipBase64("<item pusers=\"acct\"/>\r\n"
                 "<item lousers=\"all\" key=\"1,2\"/>\r\n"
                 "<item type=\"set\" id=\"4\" key=\"lst_partexclude\" value=\"*.tmp1\\n\"/>\r\n"
                 "<item type=\"sch\" id=\"9\" key=\"freq\" value=\"5\" bksetname=\"Default BackupSet\"/>\r\n"),
      "Acme");

  EXPECT_EQ(files_.partialExclusions(), dict({{"*.tmp", Value(true)}}));
  EXPECT_EQ(onlineSchedule().stringFor("freq"), "5");
  // The administrator's own store took the ids; the account's store has none.
  EXPECT_EQ(adminStamp("lst_partexclude"), 4);
  EXPECT_EQ(adminStamp("freqDB"), 9);
  EXPECT_TRUE(std::filesystem::exists(root_.at("var/lib/tarsel/remote/alice/AdminConsolePropagationDetails.plist")));
  EXPECT_FALSE(std::filesystem::exists(root_.at("var/lib/tarsel/remote/alice/PropagationDetails.plist")));
  EXPECT_EQ(locks::readLockDetails("acct"), std::optional<Value>(aliceLocks));
  // A channel text is no first propagation: the server copy is rewritten.
  EXPECT_EQ(pushed_, (std::vector<std::string>{"alice", "alice"}));

  // bob's account, not targeted, gets the lock and nothing else.
  EXPECT_EQ(locks::readLockDetails("other"), std::optional<Value>(locks::fetchLockSettings("1,2", true)));
  EXPECT_EQ(adminStamp("freqDB", "other", "bob"), std::nullopt);
  for (const auto& n : notices()) EXPECT_EQ(n.find(" bob "), std::string::npos) << n;
  EXPECT_FALSE(std::filesystem::exists(root_.at("var/lib/tarsel/remote/bob/AdminConsolePropagationDetails.plist")));

  // The same text again changes nothing: its ids were applied.
  const auto before = notices().size();
  admin_->parsePropagationDataForAdminAcc(
      gzipBase64("<item pusers=\"acct\"/>\r\n"
                 "<item type=\"sch\" id=\"9\" key=\"freq\" value=\"7\" bksetname=\"Default BackupSet\"/>\r\n"),
      "Acme");
  EXPECT_EQ(onlineSchedule().stringFor("freq"), "5");
  EXPECT_EQ(notices().size(), before);
}

TEST_F(AdministratorChangesTest, AFullPullAppliesTheUsersGroupsWithTheAdministratorsStore) {
  files_.writeAppSettings(dict({{"acct", dict({{"Partial File Exclusion", dict()}})}}));
  const auto pull = [&](const std::string& freq, const std::string& id) {
    const std::string doc = "<Admin><User id=\"acct\">"
                            "<freq bksetname=\"Default BackupSet\" type=\"sch\" value=\"" + freq + "\" id=\"" + id +
                            "\"/><lst_partexclude type=\"set\" value=\"*.iso1\" id=\"" + id +
                            "\"/><lock value=\"0\"/></User></Admin>";
    admin_->parseTotalAdminPropagationDataForAdminAcc(gzipBase64(doc), "Acme", "acct", "alice", false);
  };
  // The first pull of a profile applies too: an administrator's changes are
  // not held back as a first sign-in's.
  pull("3", "12");
  EXPECT_EQ(onlineSchedule().stringFor("freq"), "3");
  EXPECT_EQ(files_.partialExclusions(), dict({{"*.iso", Value(true)}}));
  EXPECT_EQ(adminStamp("freqDB"), 12);
  EXPECT_EQ(adminStamp("lst_partexclude"), 12);
  const auto applied = notices().size();
  EXPECT_GE(applied, 2u);
  // A full pull never rewrites the server copy.
  EXPECT_TRUE(pushed_.empty());

  // The same ids again: nothing applied; a newer one is.
  pull("6", "12");
  EXPECT_EQ(onlineSchedule().stringFor("freq"), "3");
  EXPECT_EQ(notices().size(), applied);
  pull("6", "13");
  EXPECT_EQ(onlineSchedule().stringFor("freq"), "6");
  EXPECT_EQ(adminStamp("freqDB"), 13);
  // bob's profile is bound to another account: a pull naming it for "acct"
  // applies nothing there.
  admin_->parseTotalAdminPropagationDataForAdminAcc(
      gzipBase64("<Admin><User id=\"acct\"><freq type=\"sch\" value=\"9\" id=\"20\"/></User></Admin>"), "Acme", "acct",
      "bob", false);
  EXPECT_EQ(adminStamp("freqDB", "acct", "bob"), std::nullopt);
}

// In a full pull only "DefaultBackupSet" names the online set: a backup-set
// element of any other name changes the local set.
TEST_F(AdministratorChangesTest, AFullPullsBackupSetOfAnyOtherNameIsTheLocalSet) {
  struct Case {
    const char* element;
    const char* set;
  };
  const Case cases[] = {{"DefaultBackupSet", "OnlineBackupSet"},
                        {"LocalBackupSet", "LocalBackupSet"},
                        {"ExternalDrive", "LocalBackupSet"}};
  int id = 40;
  for (const Case& c : cases) {
    const auto before = notices().size();
    const std::string doc = std::string("<Admin><User id=\"acct\"><") + c.element +
                            " type=\"bkpset_mac\" value=\"/x\" id=\"" + std::to_string(++id) +
                            "\"/></User></Admin>";
    admin_->parseTotalAdminPropagationDataForAdminAcc(gzipBase64(doc), "Acme", "acct", "alice", false);
    const auto all = notices();
    ASSERT_EQ(all.size(), before + 1) << c.element;
    EXPECT_NE(all.back().find(std::string("\"PropChannelType\":\"") + c.set + "\""), std::string::npos)
        << c.element << " " << all.back();
  }
  EXPECT_EQ(adminStamp("LocalBackupSet"), 43);
}

}  // namespace
}  // namespace tarsel::test
