// An account's propagation text over real files: alice (uid 1000) and bob
// (uid 1001) are bound to the account "acct"; each has its own id store
// (root's, outside the homes); alice's application settings and schedule are
// real; the targets record the change notices, the server copy's push is
// recorded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/remote/propagation/AccountPropagation.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/AliceSettingsFiles.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using remote::AccountPropagation;
using remote::persistentStorageReadWrite;
using remote::PropagationStampStore;

Value dict(std::initializer_list<std::pair<const std::string, Value>> items = {}) { return Value::makeDictionary(items); }

// Builds the text the recording targets keep for a change notice. For alice, "ChannelType" and
// "Settings" the data part reads ChannelType, UserName, profile in that order; the comparison is
// on plain text, so the order of members matters.
std::string notice(const std::string& profile, const std::string& member, const std::string& value) {
  return "notice 100 " + profile + " acct {\"data\":{\"" + member + "\":\"" + value +
         "\",\"UserName\":\"acct\",\"profile\":\"" + profile + "\"},\"type\":\"RemoteManage\"}";
}

// Runs the propagation over a real settings store and real id files, with fakes only at the edges:
// facts, targets, profile bindings and the push. Tests then compare the files, the recorded
// notices and the pushed profiles.
class AccountPropagationTest : public ::testing::Test {
 protected:
  AccountPropagationTest() {
    AliceSettingsFiles::makeHomes(root_);
    // The store acts for an account bound to one profile alone; the
    // propagation itself reaches every profile bound to the account.
    storeBound_->profiles = {{"acct", {"alice"}}};
    // Tests that want a single receiver narrow this binding to alice. It is separate from the
    // store's binding, so changing it does not alter what the store sees.
    bound_->profiles = {{"acct", {"alice", "bob"}}};
    store_ = std::make_shared<persistentStorageReadWrite>(
        withMounts({&clock_, &accounts_, facts_, targets_, storeBound_}));
  }
  // Every object built here shares the fixture's id store and settings store, so ids accepted
  // through one count for another.
  AccountPropagation propagation() {
    AccountPropagation::Services s;
    s.store = [this] { return std::shared_ptr<const persistentStorageReadWrite>(store_); };
    s.ids = ids_;
    s.profileAccounts = bound_;
    // Only the profile names are kept, one entry for each profile in a push request, so a repeated
    // push would show as a repeated name.
    s.pushToServerCopy = [this](const std::vector<std::string>& profiles) {
      for (const auto& p : profiles) pushed_.push_back(p);
    };
    return AccountPropagation(std::move(s));
  }
  std::string appSettings() const { return files_.appSettings(); }
  void writeAppSettings(const Value& v) const { files_.writeAppSettings(v); }
  Value partialExclusions() const { return files_.partialExclusions(); }
  // Empty means that no id was ever recorded under this key, which differs from a change that was
  // refused by a lock but still left its id. The key is the stored one, such as "freqDB" for a
  // set.
  std::optional<std::int64_t> stamp(const std::string& key, const std::string& profile = "alice") const {
    return ids_->stampOf(key, "acct", profile);
  }
  Value onlineSchedule() const { return AliceSettingsFiles::onlineSchedule(*store_); }
  std::vector<std::string> notices() const { return targets_->notices(); }

  // Declared first because the members after it work on files below this root; it is therefore
  // destroyed last.
  TempRoot root_;
  AliceSettingsFiles files_{root_};
  RealAccounts accounts_;
  VirtualClock clock_;
  std::shared_ptr<FakeFacts> facts_ = std::make_shared<FakeFacts>();
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
  std::shared_ptr<FakeProfileAccounts> storeBound_ = std::make_shared<FakeProfileAccounts>();
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  std::shared_ptr<persistentStorageReadWrite> store_;
  // The name given here is also the base name of the plist file that the first test reads back.
  std::shared_ptr<PropagationStampStore> ids_ = std::make_shared<PropagationStampStore>("PropagationDetails", true);
  std::vector<std::string> pushed_;
};

TEST_F(AccountPropagationTest, TheAcceptRuleTakesOnlyALargerIdAndKeepsItPerSetAsText) {
  auto p = propagation();
  struct Case {
    std::string key;
    std::int64_t id;
    std::optional<std::string> set;
    bool accepted;
  };
  // The order of the rows matters, as each one meets the ids left by those before it. For chk_cdp,
  // 5 is taken, a second 5 and a 4 are refused, and 6 is taken. The two sets count separately, so
  // both accept 3. "DefaultBackupSet" without the space is the same set as "Default BackupSet", so
  // its 2 loses to the stored 3.
  const Case cases[] = {
      {"chk_cdp", 5, std::nullopt, true},  {"chk_cdp", 5, std::nullopt, false}, {"chk_cdp", 4, std::nullopt, false},
      {"chk_cdp", 6, std::nullopt, true},  {"freq", 3, "LocalBackupSet", true},  {"freq", 3, "Default BackupSet", true},
      {"freq", 3, "LocalBackupSet", false}, {"freq", 2, "DefaultBackupSet", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.shouldAcceptPropagationChanges(c.key, c.id, "acct", c.set, "alice"), c.accepted)
        << c.key << " " << c.id << " " << c.set.value_or("-");
  const std::string path = root_.at("var/lib/tarsel/remote/alice/PropagationDetails.plist");
  // Only accepted ids are left, as text and not as numbers. The set is folded into the key by a
  // suffix, DB or LB, while a key without a set stays as it is.
  EXPECT_EQ(*readPlistFile(path),
            dict({{"acct", dict({{"chk_cdp", Value("6")}, {"freqDB", Value("3")}, {"freqLB", Value("3")}})}}));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The file is readable by all but writable by its owner alone, and that owner is the running
  // process, not alice.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Another profile's store is its own.
  EXPECT_TRUE(p.shouldAcceptPropagationChanges("chk_cdp", 1, "acct", std::nullopt, "bob"));
  // A profile that is no plain name has no store.
  EXPECT_FALSE(p.shouldAcceptPropagationChanges("chk_cdp", 9, "acct", std::nullopt, "../alice"));
}

TEST_F(AccountPropagationTest, RawValuesAreReadFromTheRecordText) {
  struct Case {
    std::string raw;
    std::optional<std::string> value;
  };
  // The first row is a raw string, so its \n is a backslash and a letter and has to come back as
  // those two characters. The second shows that the attribute name matches in any case, a space
  // before the equals sign is allowed, the first match wins and entities stay undecoded. An empty
  // value counts as no value, like a missing or unterminated one.
  const Case cases[] = {
      {R"(<item type="bkpset_mac" id="3" key="LocalBackupSet" value="/a/b/\n/c/"/>)", "/a/b/\\n/c/"},
      {R"(<item VALUE ="x&amp;y" value="second"/>)", "x&amp;y"},
      {R"(<item value=""/>)", std::nullopt},
      {R"(<item key="k"/>)", std::nullopt},
      {R"(<item value="unterminated/>)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountPropagation::rawValue(c.raw), c.value) << c.raw;
}

TEST_F(AccountPropagationTest, AnOversizedTextOrRecordIsLeftOut) {
  const std::string record = "<item type=\"sch\" id=\"8\" key=\"freq\" value=\"6\"/>";
  // The value alone has the maximum record size, so the tag around it pushes the record over the
  // limit.
  const std::string big = "<item type=\"set\" id=\"9\" key=\"k\" value=\"" +
                          std::string(AccountPropagation::kMaxRecordBytes, 'x') + "\"/>";
  // The oversized record is dropped by itself; the one after the line break is still read.
  const auto kept = AccountPropagation::records(big + "\r\n" + record);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].key(), "freq");
  std::string text;
  while (text.size() <= AccountPropagation::kMaxTextBytes) text += record + "\r\n";
  // The loop stops at the first length above the limit. Every record in the text is fine alone,
  // yet none is kept, because the size of the whole text is checked as well.
  EXPECT_TRUE(AccountPropagation::records(text).empty());
}

TEST_F(AccountPropagationTest, AChangeALockRefusesStillHasItsIdRecorded) {
  // The lock file's folder has to exist before the lock details can be written.
  std::filesystem::create_directories(
      std::filesystem::path(remote::SettingLocks::lockFilePath("acct")).parent_path());
  ASSERT_TRUE(remote::SettingLocks::writeLockDetails(remote::SettingLocks::getLockState("0000000000011"), "acct"));
  auto p = propagation();
  p.parsePropagationData("<item type=\"sch\" id=\"7\" key=\"freq\" value=\"3\" bksetname=\"Default BackupSet\"/>",
                         "acct", {"alice"});
  // The id is recorded although the lock kept the change out, so under the accept rule the same id
  // 7 will not be taken again later. Nothing was changed, so there is no notice and no push.
  EXPECT_EQ(stamp("freqDB"), 7);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(pushed_.empty());
}

TEST_F(AccountPropagationTest, ATextMixingTypesAppliesEachOfThem) {
  writeAppSettings(dict({{"acct", dict({{"Partial File Exclusion", dict({{"old", Value(true)}})}})}}));
  bound_->profiles = {{"acct", {"alice"}}};
  auto p = propagation();
  // In the C++ literal the \\n is a backslash and a letter, the list's own separator, whereas \r\n
  // really ends the record. The last character of an entry is its state, so "*.tmp1" means "*.tmp"
  // switched on.
  p.parsePropagationData("<item type=\"set\" id=\"4\" key=\"lst_partexclude\" value=\"*.tmp1\\n\"/>\r\n"
                         "<item type=\"sch\" id=\"9\" key=\"freq\" value=\"5\"/>\r\n",
                         "acct", {"alice"});
  // The received list replaces the stored one, which is why "old" is gone.
  EXPECT_EQ(partialExclusions(), dict({{"*.tmp", Value(true)}}));
  EXPECT_EQ(onlineSchedule().stringFor("freq"), "5");
  EXPECT_EQ(stamp("lst_partexclude"), 4);
  EXPECT_EQ(stamp("freq"), 9);
  EXPECT_EQ(notices(), (std::vector<std::string>{notice("alice", "ChannelType", "Settings"),
                                                 notice("alice", "ChannelType", "Scheduler")}));
  // Two records were applied, but the profile is pushed once for the whole text.
  EXPECT_EQ(pushed_, (std::vector<std::string>{"alice"}));
}

TEST_F(AccountPropagationTest, EachProfileAppliesOnlyWhatItsOwnStoreAccepted) {
  auto p = propagation();
  // bob has seen change 10 of the frequency already; alice has not.
  ASSERT_TRUE(p.shouldAcceptPropagationChanges("freq", 10, "acct", std::nullopt, "bob"));
  // bob, met first, takes nothing: alice still gets the change.
  p.parsePropagationData("<item type=\"sch\" id=\"8\" key=\"freq\" value=\"6\"/>", "acct", {"bob", "alice"});
  // The stored id 10 makes bob refuse change 8, while alice has no id for this key and takes it. A
  // refusal by one profile must not end the handling of the record for the others.
  EXPECT_EQ(onlineSchedule().stringFor("freq"), "6");
  EXPECT_EQ(notices(), (std::vector<std::string>{notice("alice", "ChannelType", "Scheduler")}));
  // The refused change leaves bob's larger id alone; lowering it to 8 would let changes 9 and 10
  // in again.
  EXPECT_EQ(stamp("freq", "bob"), 10);
  EXPECT_EQ(stamp("freq", "alice"), 8);
}

TEST_F(AccountPropagationTest, HourlyAndWholeSetRecordsAreSkipped) {
  auto p = propagation();
  p.parsePropagationData("<item type=\"sch\" id=\"3\" key=\"freq\" value=\"Hourly\"/>\r\n"
                         "<item type=\"bkpset\" id=\"4\" key=\"LocalBackupSet\" value=\"/x\"/>\r\n"
                         "not a record\r\n\r\n",
                         "acct", {"alice"});
  // Skipped records leave no id behind, so a later usable change with the same or a smaller id can
  // still be accepted.
  EXPECT_EQ(stamp("freq"), std::nullopt);
  EXPECT_EQ(stamp("LocalBackupSet"), std::nullopt);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(pushed_.empty());
}

TEST_F(AccountPropagationTest, APropagatedListCannotChangeADefaultNamesState) {
  struct Case {
    Value before;
    std::string text;
    Value after;
  };
  // Traced for the first row: TarselLocal is a default name and stays false despite its 1,
  // "*.bak1" becomes true, "*.log0" becomes false, "bad2" is dropped because 2 is no state, and
  // "keep" goes because the list does not name it.
  const Case cases[] = {
      {dict({{"TarselLocal", Value(false)}, {"keep", Value(true)}}), "TarselLocal1\\n*.bak1\\n*.log0\\nbad2\\n",
       dict({{"TarselLocal", Value(false)}, {"*.bak", Value(true)}, {"*.log", Value(false)}})},
      // An empty list removes every name but the defaults.
      {dict({{".previous", Value(true)}, {"keep", Value(true)}}), "", dict({{".previous", Value(true)}})},
  };
  for (const auto& c : cases) {
    writeAppSettings(dict({{"acct", dict({{"Partial File Exclusion", c.before}})}}));
    // Calls the store directly, so no id check comes into play and both rows are applied.
    ASSERT_TRUE(store_->updatePartialExcludefromPropagation(c.text, "alice", "acct"));
    EXPECT_EQ(partialExclusions(), c.after) << c.text;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(appSettings().c_str(), &st), 0);
  // After the rewrite the settings file must still belong to alice and be closed to everyone else,
  // even though another account may have written it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1000u);
  // Both changed the list: the exclusion restart is asked for each.
  EXPECT_EQ(targets_->calls(), (std::vector<std::string>{"exclusions acct alice 1", "exclusions acct alice 1"}));
}

TEST_F(AccountPropagationTest, AnUnchangedPartialListTellsNobody) {
  writeAppSettings(dict({{"acct", dict({{"Partial File Exclusion", dict({{"*.bak", Value(true)}})}})}}));
  // The entry has no separator after it and still counts as "*.bak" switched on. That equals the
  // stored list, so the call succeeds without asking for an exclusion restart.
  ASSERT_TRUE(store_->updatePartialExcludefromPropagation("*.bak1", "alice", "acct"));
  EXPECT_TRUE(targets_->calls().empty());
}

TEST_F(AccountPropagationTest, ARefusedNotificationRecordStillSendsABareNotice) {
  auto p = propagation();
  // Uses up id 5 beforehand, so the record with the same id below is refused.
  ASSERT_TRUE(p.shouldAcceptPropagationChanges("chk_noti", 5, "acct", std::nullopt, "alice"));
  bound_->profiles = {{"acct", {"alice"}}};
  p.parsePropagationData("<item type=\"noti\" id=\"5\" key=\"chk_noti\" value=\"0\"/>", "acct", {"alice"});
  // The notice goes out all the same, but names only the account and the profile and says nothing
  // of what changed.
  EXPECT_EQ(notices(), (std::vector<std::string>{
                           "notice 100 alice acct {\"data\":{\"UserName\":\"acct\",\"profile\":\"alice\"},\"type\":"
                           "\"RemoteManage\"}"}));
}

TEST_F(AccountPropagationTest, AProfileNotBoundToTheAccountGetsNothing) {
  bound_->profiles = {{"acct", {"alice"}}};
  auto p = propagation();
  p.parsePropagationData("<item type=\"sch\" id=\"8\" key=\"freq\" value=\"6\"/>", "acct", {"bob"});
  // Not even the id is recorded, unlike a change refused by a lock. If bob is bound to the account
  // later, this change is still new to him.
  EXPECT_EQ(stamp("freq", "bob"), std::nullopt);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(pushed_.empty());
}

TEST_F(AccountPropagationTest, TheFirstFullPullRecordsIdsOnlyAndLaterOnesApplyWithoutAPush) {
  bound_->profiles = {{"acct", {"alice"}}};
  auto p = propagation();
  const std::string text =
      "<item type=\"sch\" id=\"20\" key=\"freq\" value=\"7\"/>\r\n"
      "<item type=\"set\" id=\"21\" key=\"lst_partexclude\" value=\"*.iso1\"/>\r\n"
      "<item type=\"noti\" id=\"22\" key=\"chk_noti\" value=\"1\"/>\r\n";
  writeAppSettings(dict({{"acct", dict({{"Partial File Exclusion", dict()}})}}));
  // Alice has no ids for this account yet, so this counts as the first pull: it stores 20, 21 and
  // 22 as the starting point and leaves her settings as they are.
  p.parseTotalPropagationData(text, "acct", "alice", false);
  EXPECT_EQ(stamp("freq"), 20);
  EXPECT_EQ(stamp("chk_noti"), 22);
  EXPECT_EQ(partialExclusions(), dict());
  EXPECT_TRUE(notices().empty());

  const std::string newer =
      "<item type=\"sch\" id=\"30\" key=\"freq\" value=\"3\"/>\r\n"
      "<item type=\"set\" id=\"31\" key=\"lst_partexclude\" value=\"*.iso1\"/>\r\n"
      "<item type=\"noti\" id=\"32\" key=\"chk_noti\" value=\"0\"/>\r\n";
  // The ids 30 and 31 are larger than the recorded 20 and 21, so this time the schedule and the
  // list are applied.
  p.parseTotalPropagationData(newer, "acct", "alice", false);
  EXPECT_EQ(onlineSchedule().stringFor("freq"), "3");
  EXPECT_EQ(partialExclusions(), dict({{"*.iso", Value(true)}}));
  // A full pull takes settings, schedules and sets only.
  EXPECT_EQ(stamp("chk_noti"), 22);
  // The notices come in the order settings, then scheduler, although the schedule record stands
  // first in the text.
  EXPECT_EQ(notices(), (std::vector<std::string>{notice("alice", "ChannelType", "Settings"),
                                                 notice("alice", "ChannelType", "Scheduler")}));
  // The data has just come from a full pull, and applying it asks for no push of the server copy,
  // unlike a channel text.
  EXPECT_TRUE(pushed_.empty());
}

}  // namespace
}  // namespace tarsel::test
