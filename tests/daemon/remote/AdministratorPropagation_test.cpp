// The administrator's propagation: channel texts (targets, locks and unlocks,
// installs, capped inflate) and the full pull (groups, lock record, install
// id, new-installation marker). The changes themselves go to a recording
// applier: the settings store's parser applies them.
#include "daemon/remote/propagation/AdministratorPropagation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon/remote/settings/SettingLocks.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"
#include "tests/support/GzipText.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using remote::AdministratorPropagation;
namespace locks = remote::SettingLocks;

// Stands in for the settings store and keeps calls in arrival order, so a test can check which
// user got what and also how many calls were made. The fixture shares it with the propagation
// through a shared_ptr and reads it after the parse returns.
struct RecordingApplier final : remote::AdministratorPropagationApplier {
  struct Call {
    std::string records;
    std::string user;
    std::vector<std::string> profiles;
  };
  std::vector<Call> calls;
  std::vector<std::pair<std::string, Value>> groups;  // user:profile -> groups
  void parsePropagationData(const std::string& records, const std::string& user,
                            const std::vector<std::string>& profiles) override {
    calls.push_back({records, user, profiles});
  }
  void applyAdminGroups(const Value& g, const std::string& user, const std::string& profile) override {
    groups.emplace_back(user + ":" + profile, g);
  }
  // Gives one entry per call, not per user: a user who gets two kinds of records appears twice. An
  // expected {"Bob"} therefore also proves that a single call was made.
  std::vector<std::string> usersCalled() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.user);
    return out;
  }
};

class AdministratorPropagationTest : public ::testing::Test {
 protected:
  // Builds a registry in which the local user "Bob" owns two profiles, "bob" and "bob2". Channel
  // texts name the profile while lock files and applier calls go by the user, so the differing
  // case shows whether the two get mixed up.
  void SetUp() override {
    // Parent "Acme" with three sub-accounts here; "dan" has no profile.
    registry_.addSubaccountName("Bob", "bob", "Acme");
    registry_.addSubaccountName("Bob", "bob2", "Acme");
    registry_.addSubaccountName("carol", "carol", "Acme");
    registry_.addSubaccountName("dan", "dan", "Acme");
    // Works on a copy of the profile map and sets it back without dan. He stays a sub-account of
    // Acme but has no profile, so a text that targets "all" must pass him over.
    registry_.setAdminConsoleUserProfiles([&] {
      auto p = registry_.adminConsoleUserProfiles();
      p.erase("dan");
      return p;
    }());
    AdministratorPropagation::Services s;
    s.registry = &registry_;
    s.applier = applier_;
    // Counts instead of installing. The lambda holds the fixture's address, which is fine because
    // prop_ is a member and dies with the fixture.
    s.executeInstallOperation = [this] { ++installs_; };
    s.installIdPath = root_.at("var/lib/tarsel/AdminRemoteInstallDetails.plist");
    s.newInstallMarkerPath = root_.at("var/lib/tarsel/NewInstall");
    s.restartRecordPath = root_.at("var/lib/tarsel/RemoteLoginCount.plist");
    // Makes the folder in which the install id, the marker and the restart record above are kept.
    root_.writeFile("var/lib/tarsel/.keep", "");
    // The accounts' folders, made at their sign-in (carol's is made by the
    // first lock written for her).
    std::filesystem::create_directories(std::filesystem::path(locks::lockFilePath("Bob")).parent_path());
    prop_ = std::make_unique<AdministratorPropagation>(std::move(s));
  }

  // Empty when the user has no lock file, which the tests treat differently from a file with an
  // empty dictionary.
  std::optional<Value> lockFile(const std::string& user) const { return locks::readLockDetails(user); }
  TempRoot root_;
  // Declared before prop_, so it is destroyed after it. The propagation holds a plain pointer to
  // this registry and needs that order.
  UserDS registry_{UserDS::Services{}};
  std::shared_ptr<RecordingApplier> applier_ = std::make_shared<RecordingApplier>();
  std::unique_ptr<AdministratorPropagation> prop_;
  int installs_ = 0;
};

// Feeds one text with a record of each kind and checks where it lands. Records are separated by
// CRLF, and targets, locks and changes may come in any order.
TEST(AdministratorPropagationClassify, RecordsByTheirText) {
  const auto t = AdministratorPropagation::classify(
      "<item pusers=\"bob\"/>\r\n"
      "<item key=\"chk_cdp\" type=\"set\" value=\"1\"/>\r\n"
      "<item key=\"freq_x\" type=\"sch\" value=\"2\"/>\r\n"
      "<item key=\"Default BackupSet\" type=\"bkpset_mac\" value=\"p\"/>\r\n"
      "<item key=\"chk_noti\" type=\"noti\" value=\"0\"/>\r\n"
      "<item key=\"arch\" type=\"arch_cleanup\" value=\"1\"/>\r\n"
      "<item type=\"install\" id=\"3\"/>\r\n<item type=\"install\" id=\"4\"/>\r\n"
      "<item lousers=\"carol\" key=\"0,9\"/>\r\n<item ulusers=\"all\" key=\"22\"/>\r\n"
      "<item lousers=\"broken\" key=\"1\"\r\n"  // no element: skipped whole
      "<item pusers=\"all\"/>\r\n<item pusers=\"bob,carol\"/>\r\n");
  EXPECT_EQ(t.set.size(), 1u);
  EXPECT_EQ(t.sch.size(), 1u);
  ASSERT_EQ(t.bkpset.size(), 1u);
  // The space in "Default BackupSet" is taken out of the key. The full pull carries the same name
  // as an XML element, where a space could not stand, so both ways end in one spelling.
  EXPECT_NE(t.bkpset[0].find("key=\"DefaultBackupSet\""), std::string::npos);
  EXPECT_EQ(t.noti.size(), 1u);
  EXPECT_EQ(t.cleanup.size(), 1u);
  EXPECT_EQ(t.install, "<item type=\"install\" id=\"4\"/>");  // the last counts
  // The record for "broken" comes later in the text than carol's. Had it been accepted, her name
  // or the key "0,9" would have been replaced.
  EXPECT_EQ(t.lockUsers, std::vector<std::string>{"carol"});
  EXPECT_EQ(t.lockKey, "0,9");
  EXPECT_EQ(t.unlockUsers, std::vector<std::string>{"all"});
  EXPECT_EQ(t.unlockKey, "22");
  // "all" stays in force after a later list.
  EXPECT_TRUE(t.targetAll);
}

// A targeted user gets changes and no lock, even when the lock record says "all"; a user who is
// not targeted gets the lock or unlock and no changes. In the first case Bob is targeted, so key
// "0" locks chk_cdp for carol alone.
TEST_F(AdministratorPropagationTest, TargetedUsersGetTheChangesOthersTheLocksOrUnlocks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> changed;          // users the applier got
    std::map<std::string, std::string> locks;  // user -> lock file (JSON), "" none
  };
  // In the second case the lock record has an empty key and so does not count, and the unlock with
  // key "9" writes exclude as false for carol. In the third, "all" outlives the later list naming
  // carol, so Bob gets the schedule too and nobody is locked.
  const std::vector<Case> cases = {
      {"bob targeted, carol locked",
       "<item pusers=\"bob\"/>\r\n<item key=\"chk_cdp\" type=\"set\" value=\"1\"/>\r\n"
       "<item lousers=\"all\" key=\"0\"/>",
       {"Bob"},
       {{"Bob", ""}, {"carol", R"({"chk_cdp":true})"}}},
      {"a lock record without key: the unlock applies",
       "<item pusers=\"nobody\"/>\r\n<item lousers=\"all\" key=\"\"/>\r\n<item ulusers=\"carol\" key=\"9\"/>",
       {},
       {{"Bob", ""}, {"carol", R"({"exclude":false})"}}},
      {"all targeted: every user with profiles gets the changes",
       "<item pusers=\"all\"/>\r\n<item pusers=\"carol\"/>\r\n<item key=\"a\" type=\"sch\" value=\"1\"/>\r\n"
       "<item lousers=\"all\" key=\"0\"/>",
       {"Bob", "carol"},
       {{"Bob", ""}, {"carol", ""}}},
  };
  for (const Case& c : cases) {
    applier_->calls.clear();
    // Locks merge into an existing file, so without this carol's chk_cdp from the first case would
    // show up in the second. Removing a file that does not exist just returns false.
    for (const char* u : {"Bob", "carol", "dan"}) std::filesystem::remove(locks::lockFilePath(u));
    prop_->parsePropagationDataForAdminAcc(gzipBase64(c.text), "Acme");
    EXPECT_EQ(applier_->usersCalled(), c.changed) << c.name;
    for (const auto& [user, json] : c.locks) {
      const auto file = lockFile(user);
      // A missing file becomes the empty string, which is how the case table writes "no lock
      // file".
      EXPECT_EQ(file ? file->toJson() : std::string(), json) << c.name << " " << user;
    }
  }
}

// The text puts the noti record first and the target second, yet bob's target covers both sides of
// it. The applier gets set, then backup set, then noti, whatever order the text had.
TEST_F(AdministratorPropagationTest, ChangesGoPerKindInOrderToEveryProfileOfTheUser) {
  prop_->parsePropagationDataForAdminAcc(
      gzipBase64("<item key=\"n\" type=\"noti\" value=\"0\"/>\r\n<item pusers=\"bob\"/>\r\n"
                 "<item key=\"a\" type=\"set\" value=\"1\"/>\r\n<item key=\"b\" type=\"set\" value=\"2\"/>\r\n"
                 "<item key=\"Default BackupSet\" type=\"bkpset_mac\" value=\"/x\"/>"),
      "Acme");
  ASSERT_EQ(applier_->calls.size(), 3u);
  // Records of one kind travel together in a single call, joined by CRLF with none at the end.
  EXPECT_EQ(applier_->calls[0].records,
            "<item key=\"a\" type=\"set\" value=\"1\"/>\r\n<item key=\"b\" type=\"set\" value=\"2\"/>");
  EXPECT_EQ(applier_->calls[1].records, "<item key=\"DefaultBackupSet\" type=\"bkpset_mac\" value=\"/x\"/>");
  EXPECT_EQ(applier_->calls[2].records, "<item key=\"n\" type=\"noti\" value=\"0\"/>");
  // Naming "bob" is enough to reach the user's other profile "bob2" as well.
  EXPECT_EQ(applier_->calls[0].profiles, (std::vector<std::string>{"bob", "bob2"}));
}

TEST_F(AdministratorPropagationTest, LocksMergeIntoTheLockFile) {
  // No lock has been written for carol yet, so her folder must exist before the direct write
  // below.
  std::filesystem::create_directories(std::filesystem::path(locks::lockFilePath("carol")).parent_path());
  // Seeds one entry that the lock text does not mention and one that it must overwrite.
  ASSERT_TRUE(locks::writeLockDetails(Value::makeDictionary({{"chk_wake", Value(std::int64_t(1))},
                                                             {"chk_cdp", Value(std::int64_t(0))}}),
                                      "carol")
                  .isOk());
  prop_->parsePropagationDataForAdminAcc(gzipBase64("<item lousers=\"carol\" key=\"0,24\"/>"), "Acme");
  const auto file = lockFile("carol");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->integerFor("chk_wake"), 1);  // kept
  // Key "0,24" is a list of numbers that each stand for a setting: 0 turns the seeded chk_cdp from
  // 0 to true, and 24 adds arch_cleanup.
  EXPECT_TRUE(file->get("chk_cdp")->asBool());
  EXPECT_TRUE(file->get("arch_cleanup")->asBool());
  struct stat st {};
  ASSERT_EQ(::stat(locks::lockFilePath("carol").c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly 0644:
  // readable by other accounts, writable by the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The cases share one stored id and must run in this order. The first stores 5, so 5 and 4 start
// nothing. Id 9 reaches no targeted user and is not stored, or the following 6 would not count as
// newer.
TEST_F(AdministratorPropagationTest, OneInstallPerTextAndOnlyForANewerId) {
  struct Case {
    const char* name;
    std::string parent;
    std::string text;
    int installs;
  };
  const std::vector<Case> cases = {
      {"two targeted users, one install", "Acme",
       "<item pusers=\"bob,carol\"/>\r\n<item type=\"install\" id=\"5\"/>", 1},
      {"the same id again", "Acme", "<item pusers=\"all\"/>\r\n<item type=\"install\" id=\"5\"/>", 0},
      {"an older id", "Acme", "<item pusers=\"all\"/>\r\n<item type=\"install\" id=\"4\"/>", 0},
      {"nobody targeted", "Acme", "<item pusers=\"zed\"/>\r\n<item type=\"install\" id=\"9\"/>", 0},
      {"a newer id", "Acme", "<item pusers=\"carol\"/>\r\n<item type=\"install\" id=\"6\"/>", 1},
      {"a parent without sub-accounts here", "Other", "<item pusers=\"all\"/>\r\n<item type=\"install\" id=\"7\"/>",
       0},
      {"an id that is no number", "Acme", "<item pusers=\"all\"/>\r\n<item type=\"install\" id=\"x7\"/>", 0},
  };
  for (const Case& c : cases) {
    // The counter starts afresh for each case, while the id file on disk is deliberately carried
    // over.
    installs_ = 0;
    prop_->parsePropagationDataForAdminAcc(gzipBase64(c.text), c.parent);
    EXPECT_EQ(installs_, c.installs) << c.name;
  }
  const auto ids = readUntrustedPlistFile(root_.at("var/lib/tarsel/AdminRemoteInstallDetails.plist"));
  ASSERT_TRUE(ids);
  // The id is kept as text under the parent's name. It is still 6, so neither the 9 that nobody
  // was targeted for nor the unreadable "x7" replaced it.
  EXPECT_EQ(ids->stringFor("Acme"), "6");
}

TEST_F(AdministratorPropagationTest, AnOverCapOrDamagedStreamAppliesNothing) {
  const std::string small = gzipBase64("<item pusers=\"all\"/>\r\n<item type=\"install\" id=\"1\"/>\r\n");
  // 17 MiB of records inflated from a small stream: refused whole.
  const std::string big = gzipBase64("<item pusers=\"all\"/>\r\n<item type=\"install\" id=\"1\"/>\r\n",
                                     (17u << 20) / 50);
  prop_->parsePropagationDataForAdminAcc(big, "Acme");
  EXPECT_TRUE(applier_->calls.empty());
  prop_->parsePropagationDataForAdminAcc("not base64 at all $$$", "Acme");
  // This one is valid Base64, so it passes the decoding and must be stopped at the inflating step,
  // unlike the text before it.
  prop_->parsePropagationDataForAdminAcc(MVUtility::getBase64EncodedStringFromString("plain, not gzip"), "Acme");
  EXPECT_TRUE(applier_->calls.empty());
  EXPECT_EQ(installs_, 0);
  EXPECT_FALSE(lockFile("carol"));
  // Under the cap the same kind of text applies.
  prop_->parsePropagationDataForAdminAcc(small, "Acme");
  // Id 1 also stood in the oversized stream. That it installs now shows the refused stream had not
  // stored it, since a known id would start nothing.
  EXPECT_EQ(installs_, 1);
}

TEST_F(AdministratorPropagationTest, FullPullGroupsTheUsersRecordsAndReplacesItsLockFile) {
  // An entry the pulled document does not mention, to tell replacing from merging.
  ASSERT_TRUE(locks::writeLockDetails(Value::makeDictionary({{"chk_wake", Value(std::int64_t(1))}}), "Bob").isOk());
  const std::string doc =
      R"(<Admin><User id="bob"><chk_cdp type="set" value="1"/><freq bksetname="LocalBackupSet" type="sch" value="2"/>)"
      R"(<DefaultBackupSet type="bkpset_mac" value="/a"/><chk_noti type="noti" value="0"/>)"
      R"(<arch type="arch_cleanup" value="1"/><lock value="1"/><odd type="zzz"/></User>)"
      R"(<User id="carol"><chk_cdp type="set" value="0"/></User></Admin>)";
  // The document describes two sub-accounts, but the call is for user "Bob" and profile "bob", so
  // carol's element must not reach the applier.
  prop_->parseTotalAdminPropagationDataForAdminAcc(gzipBase64(doc), "Acme", "Bob", "bob", true);
  ASSERT_EQ(applier_->groups.size(), 1u);
  EXPECT_EQ(applier_->groups[0].first, "Bob:bob");
  const Value& g = applier_->groups[0].second;
  EXPECT_TRUE(g.get("set")->contains("chk_cdp"));
  // A schedule record's key is its element name joined to its bksetname: freq and LocalBackupSet
  // give freq_LocalBackupSet.
  EXPECT_TRUE(g.get("sch")->contains("freq_LocalBackupSet"));
  EXPECT_TRUE(g.get("bck")->contains("DefaultBackupSet"));
  EXPECT_TRUE(g.get("noti")->contains("chk_noti"));
  EXPECT_TRUE(g.get("arch_cleanup")->contains("arch"));
  EXPECT_FALSE(g.contains("lock"));
  // Five groups for five known types. The lock goes to its own file, and the record of type "zzz"
  // is dropped without spoiling the rest.
  EXPECT_EQ(g.size(), 5u);
  // The lock record replaced the file: the earlier entry is gone.
  const auto file = lockFile("Bob");
  ASSERT_TRUE(file);
  // Unlike the channel's locks, which merge, a full pull writes the file anew from the pulled
  // value.
  EXPECT_EQ(file->integerFor("chk_cdp"), 1);
  EXPECT_FALSE(file->contains("chk_wake"));
}

TEST_F(AdministratorPropagationTest, FullPullInstallsANewIdUnlessTheComputerWasJustInstalled) {
  // Pulls a document holding nothing but an install record for carol, so the steps below differ
  // only in the id and in the files on disk.
  const auto pull = [&](const std::string& id) {
    prop_->parseTotalAdminPropagationDataForAdminAcc(
        gzipBase64(R"(<Admin><User id="carol"><install type="install" id=")" + id + R"("/></User></Admin>)"), "Acme",
        "carol", "carol", false);
  };
  // Just installed: the id is stored, nothing installed, the marker gone.
  root_.writeFile("var/lib/tarsel/NewInstall", "");
  // Its content does not matter; the test watches whether the file survives. It must stay as long
  // as nothing is installed.
  root_.writeFile("var/lib/tarsel/RemoteLoginCount.plist", "x");
  pull("10");
  EXPECT_EQ(installs_, 0);
  EXPECT_FALSE(root_.exists("var/lib/tarsel/NewInstall"));
  EXPECT_TRUE(root_.exists("var/lib/tarsel/RemoteLoginCount.plist"));
  pull("10");
  // The marker is gone by now, so only the id stored by the first pull keeps 10 from being
  // installed.
  EXPECT_EQ(installs_, 0);
  // A newer id installs once and drops the daemon-start record.
  pull("11");
  EXPECT_EQ(installs_, 1);
  EXPECT_FALSE(root_.exists("var/lib/tarsel/RemoteLoginCount.plist"));
  pull("11");
  // The counter is not reset in this test, so 1 means that the second pull of 11 added nothing.
  EXPECT_EQ(installs_, 1);
  // A pull without an install removes the marker too.
  root_.writeFile("var/lib/tarsel/NewInstall", "");
  prop_->parseTotalAdminPropagationDataForAdminAcc(gzipBase64("<Admin/>"), "Acme", "carol", "carol", false);
  EXPECT_FALSE(root_.exists("var/lib/tarsel/NewInstall"));
}

}  // namespace
}  // namespace tarsel::test
