// The settings store's settings document over real files: alice (uid 1000)
// with the account "acct"; her application settings in her home, her
// continuous-protection state in her state folder, the daemon preferences in
// the shared folder; recording targets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "foundation/files/FileLock.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/schedule/ScheduleSettingsPaths.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/HeldFileLock.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using remote::persistentStorageReadWrite;

// Keeps the nested dictionaries of the expected values short.
Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

// Runs the settings document both ways over real files: updateSettingsInClient applies a
// dictionary of changes, updateSettingsInPresesistance builds the document back from the files.
// What the store tells others lands in targets_ as text, so a test can set the files written
// against the calls made. The clock, accounts, facts, targets and bindings are shared with the
// stores that store() makes, and a test may change the fakes after the store exists.
class PersistentStorageSettings : public ::testing::Test {
 protected:
  // Handing files to uid 1000 needs a privileged process, so these tests cannot run as an ordinary
  // user.
  PersistentStorageSettings() {
    ::chmod(root_.path().c_str(), 0755);  // alice reaches her home
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    root_.writeFile("var/lib/tarsel/logs/.keep", "");
    // The daemon preferences are written into this folder, and some tests put that file there
    // themselves, so the folder has to exist first.
    root_.writeFile("var/lib/tarsel/shared/.keep", "");
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  }
  // Each call makes a new store over the same fixture members. The clock and the accounts go in as
  // plain pointers, so the store must not outlive the test.
  persistentStorageReadWrite store() { return persistentStorageReadWrite(withMounts({&clock_, &accounts_, facts_, targets_, bound_})); }
  std::string appSettings() const { return root_.at("home/alice/.local/share/tarsel/appDefaultSettings.plist"); }
  std::string prefs() const { return root_.at("var/lib/tarsel/shared/DaemonPreferences.plist"); }
  // The path depends on the profile and the account together, so one account used by two profiles
  // has a state file for each.
  std::string cdpState() const { return UserStateFolder::keyPath("CDPFilePath", "alice", {"acct"}); }
  // Replaces the settings file as a whole and then hands everything below the home to alice, since
  // the test process itself would otherwise be the owner. A failed ASSERT ends just this helper.
  void writeAppSettings(const Value& v) const {
    std::filesystem::create_directories(std::filesystem::path(appSettings()).parent_path());
    ASSERT_TRUE(writePlistFile(appSettings(), v));
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.at("home/alice")))
      ::lchown(e.path().c_str(), 1000, 1000);
  }
  // A file that is missing or does not parse reads as an empty Value, so a comparison with
  // expected content fails instead of the read.
  static Value read(const std::string& path) {
    auto v = readPlistFile(path);
    return v ? *v : Value();
  }
  std::string trace() const { return root_.readFile("var/lib/tarsel/logs/RemoteTrace.log"); }

  TempRoot root_;
  RealAccounts accounts_;
  VirtualClock clock_;
  // The tests switch dedup and type here while a store is already in use; it holds the same object
  // and follows the change with its next request.
  std::shared_ptr<FakeFacts> facts_ = std::make_shared<FakeFacts>();
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
};

TEST_F(PersistentStorageSettings, AnApplyWritesItsFilesAndTellsEachTargetOnce) {
  // bob's entry lies in the same file and serves as the control: an apply for "acct" has to carry
  // it over unchanged.
  writeAppSettings(dict({{"acct", dict({{"StartBackupTimer", Value(true)}, {"AutoUpdate", Value(false)}})},
                         {"bob", dict({{"AutoUpdate", Value(true)}})}}));
  // The number at the top level and the one of bob are both there to be left alone; the new value
  // belongs into an entry of "acct".
  ASSERT_TRUE(writePlistFile(prefs(), dict({{"BandwidthThrottleKey", Value(40)},
                                            {"bob", dict({{"BandwidthThrottleKey", Value(10)}})}})));
  auto s = store();
  // Six changes in one request, spread over several files. chk_update ends in a file alone, while
  // the other five each lead to a call of their own.
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct",
                                       dict({{"chk_cdp", Value("1")},
                                             {"slide_throttle", Value("70")},
                                             {"chk_update", Value("1")},
                                             {"lst_partexclude", Value("tmp1\r\n")},
                                             {"verify_now", Value("1")},
                                             {"chk_cdpDelay", Value("0")}})));
  // The order of the calls is part of the check and is not the order of the keys above. However
  // many settings changed, the desktop application gets a single notice, and it comes last.
  EXPECT_EQ(targets_->calls(),
            (std::vector<std::string>{
                "cdp {\"profileName\":\"alice\",\"userName\":\"acct\"}",
                "exclusions acct alice 1",
                "bandwidth {\"profileName\":\"alice\",\"userName\":\"acct\"}",
                "verify now acct alice",
                "timer {\"StartBackupTimer\":false,\"StartBackupTimerTextFieldValue\":0,\"profileName\":\"alice\","
                "\"userName\":\"acct\"}",
                "notice 100 alice acct {\"data\":{\"ChannelType\":\"Settings\",\"UserName\":\"acct\",\"profile\":"
                "\"alice\",\"settingType\":\"newCDP\"},\"type\":\"RemoteManage\"}"}));
  const Value app = read(appSettings());
  EXPECT_EQ(*app.get("acct")->get("AutoUpdate"), Value(true));
  // Each line of the list ends in a digit that is the value of the name before it: "tmp1" gives
  // the name "tmp" with the value 1. The document puts the same text together again further down.
  EXPECT_EQ(*app.get("acct")->get("Partial File Exclusion"), dict({{"tmp", Value(1)}}));
  EXPECT_EQ(*app.get("bob"), dict({{"AutoUpdate", Value(true)}}));
  // Bandwidth into alice's account entry only.
  const Value p = read(prefs());
  EXPECT_EQ(p.integerFor("BandwidthThrottleKey"), 40);
  EXPECT_EQ(p.get("acct")->integerFor("BandwidthThrottleKey"), 70);
  EXPECT_EQ(p.get("bob")->integerFor("BandwidthThrottleKey"), 10);
  // The continuous-protection state is alice's file of her state folder.
  const Value cdp = read(cdpState());
  EXPECT_EQ(cdp.stringFor("Enabled"), "1");
  EXPECT_EQ(cdp.stringFor("Frequency"), "1");
  EXPECT_EQ(cdp.stringFor("Username"), "acct");
  // lstat would show a link as a link, so this also proves that a real file lies at the path.
  struct stat st{};
  ASSERT_EQ(::lstat(cdpState().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(appSettings().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  // The settings file was first made by the test, with its owner set by hand; after the apply it
  // must still be alice's, with access for nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The document now shows it.
  const Value d = s.updateSettingsInPresesistance("alice", "acct", false);
  EXPECT_EQ(d.stringFor("chk_cdp"), "1");
  EXPECT_EQ(d.stringFor("slide_throttle"), "70");
  EXPECT_EQ(d.stringFor("lst_partexclude"), "tmp1\r\n");
  EXPECT_EQ(d.stringFor("txt_mpc"), "/alice-pc");
  // The number of fields is fixed here, so a field added to the document or dropped from it has to
  // be changed in this test as well.
  EXPECT_EQ(d.size(), 27u);
}

TEST_F(PersistentStorageSettings, ALinkPlantedAtTheApplicationSettingsRefusesTheApply) {
  const std::string target = root_.at("etc/secret.plist");
  // The target is a valid, empty property list, so the refusal is about the link and not about the
  // content.
  root_.writeFile("etc/secret.plist", "<plist version=\"1.0\"><dict/></plist>");
  std::filesystem::create_directories(std::filesystem::path(appSettings()).parent_path());
  std::filesystem::create_symlink(target, appSettings());
  auto s = store();
  // The two changes belong to different files, and the link stands at one of them. The checks
  // below want the continuous-protection state unwritten and no target told, so the refusal has to
  // come before the other file is touched.
  EXPECT_FALSE(s.updateSettingsInClient("alice", "acct", dict({{"chk_update", Value("1")}, {"chk_cdp", Value("1")}})));
  EXPECT_EQ(root_.readFile("etc/secret.plist"), "<plist version=\"1.0\"><dict/></plist>");
  EXPECT_TRUE(std::filesystem::is_symlink(appSettings()));
  EXPECT_FALSE(std::filesystem::exists(cdpState()));
  EXPECT_TRUE(targets_->calls().empty());
  EXPECT_NE(trace().find("Settings for acct (alice) refused"), std::string::npos);
  // Reading does not follow the link either: the text form of the document is empty.
  EXPECT_EQ(s.updateSettingsInPresesistance("alice", "acct", true), Value(""));
}

TEST_F(PersistentStorageSettings, WithoutTheFilesValuesAreDroppedAndNothingIsMade) {
  auto s = store();
  // The apply succeeds although it stores nothing: a change whose file does not exist is dropped,
  // and no file is created for it.
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct",
                                       dict({{"slide_pcuse", Value("20")}, {"fail_val", Value("9")},
                                             {"lst_partexclude", Value("tmp1\r\n")}, {"chk_cdpDelay", Value("1")}})));
  EXPECT_FALSE(std::filesystem::exists(appSettings()));
  EXPECT_FALSE(std::filesystem::exists(prefs()));
  EXPECT_FALSE(std::filesystem::exists(cdpState()));
  // No file holds the changes: the daemon is told of none.
  EXPECT_TRUE(targets_->calls().empty());
  // A value that is no dictionary and an unknown user are real refusals, in contrast to the
  // dropped changes above.
  EXPECT_FALSE(s.updateSettingsInClient("alice", "acct", Value::makeArray()));
  EXPECT_FALSE(s.updateSettingsInClient("nobody", "acct", dict({{"fail_val", Value("9")}})));
}

TEST_F(PersistentStorageSettings, TheDaemonIsToldOnlyOfChangesWhoseFileWasWritten) {
  writeAppSettings(dict({{"acct", dict({{"AutoUpdate", Value(false)}})}}));
  auto s = store();
  {
    // alice's monitor holds the continuous-protection state: that write fails.
    auto held = FileLock::lock(cdpState());
    ASSERT_TRUE(held);
    // This apply works file by file, unlike a scheduler record, which is undone as a whole. It
    // reports failure, yet the exclusion list stays written and its target is told; the protection
    // state is neither written nor told.
    EXPECT_FALSE(s.updateSettingsInClient("alice", "acct",
                                          dict({{"chk_cdp", Value("1")}, {"lst_partexclude", Value("tmp1\r\n")}})));
  }
  EXPECT_FALSE(std::filesystem::exists(cdpState()));
  EXPECT_EQ(*read(appSettings()).get("acct")->get("Partial File Exclusion"), dict({{"tmp", Value(1)}}));
  EXPECT_EQ(targets_->calls(), (std::vector<std::string>{"exclusions acct alice 1"}));
  EXPECT_NE(trace().find("continuous-protection state not written"), std::string::npos);
  // Once written, it is told.
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"chk_cdp", Value("1")}})));
  EXPECT_EQ(targets_->calls().back(), "cdp {\"profileName\":\"alice\",\"userName\":\"acct\"}");
  // An unchanged state is neither rewritten nor told.
  const auto calls = targets_->calls().size();
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"chk_cdp", Value("1")}})));
  EXPECT_EQ(targets_->calls().size(), calls);
}

TEST_F(PersistentStorageSettings, TheContinuousProtectionStateStaysLockedFromTheReadThroughTheWrite) {
  // alice's monitor's read-modify-writes of her continuous-protection state
  // under its lock, while the web console switches protection on and off:
  // none of the monitor's edits is lost.
  auto s = store();
  // Creates the state file before the thread starts, with protection switched on.
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"chk_cdp", Value("1")}})));
  constexpr int kEdits = 150;
  // Adds one to MonitorEdits 150 times, holding the lock from the read to the rename. A store that
  // read the state before it had the lock would put back an older counter and lose edits.
  std::thread monitor([&] {
    for (int done = 0; done < kEdits;) {
      // Does not wait for the lock: a busy turn yields and is repeated without being counted.
      auto lock = FileLock::tryLock(cdpState());
      if (!lock) {
        std::this_thread::yield();
        continue;
      }
      auto v = readPlistFile(cdpState());
      Value state = v && v->isDictionary() ? *v : Value::makeDictionary();
      state.set("MonitorEdits", Value(state.integerFor("MonitorEdits", 0) + 1));
      auto bytes = serializePlist(state);
      ASSERT_TRUE(bytes);
      // The new content is written next to the file, given its owner and mode there, and renamed
      // over it. A reader therefore finds a complete state that belongs to alice at every moment.
      const std::string temporary = cdpState() + ".monitor";
      std::ofstream(temporary, std::ios::binary | std::ios::trunc) << *bytes;
      ASSERT_EQ(::chown(temporary.c_str(), 1000, 1000), 0);
      ASSERT_EQ(::chmod(temporary.c_str(), 0600), 0);
      ASSERT_EQ(::rename(temporary.c_str(), cdpState().c_str()), 0);
      ++done;
    }
  });
  int applied = 0;
  // The values alternate, beginning with "0" against the stored "1", because an unchanged state
  // would not be rewritten and would prove nothing. Applies that meet the monitor's lock may fail,
  // so their number goes into the message alone.
  for (int i = 0; i < 2 * kEdits; ++i)
    if (s.updateSettingsInClient("alice", "acct", dict({{"chk_cdp", Value(i % 2 ? "1" : "0")}}))) ++applied;
  // The counter is complete after the join, and the locals used by the thread must stay alive
  // until then.
  monitor.join();
  EXPECT_EQ(read(cdpState()).integerFor("MonitorEdits", 0), kEdits) << applied << " applies";
}

TEST_F(PersistentStorageSettings, AnExclusionListPastTheSizeCapIsNotWritten) {
  const Value before = dict({{"acct", dict({{"AutoUpdate", Value(false)}})}});
  writeAppSettings(before);
  auto s = store();
  std::string lines;
  // Adds lines until the text is longer than the cap. The current length is part of each name, so
  // every line names a different folder: the first ends in "0" followed by the value 1. A list of
  // equal names could shrink to one stored entry.
  while (lines.size() <= persistentStorageReadWrite::kMaxSettingsBytes)
    lines += "/Users/alice/some/rather/long/folder/name/" + std::to_string(lines.size()) + "1\r\n";
  // Both kinds of exclusion list are tried, each together with a small change for the same file.
  // The file must equal its old content entirely, so chk_update is not stored on its own either.
  for (const char* list : {"lst_fullexclude", "lst_partexclude"}) {
    const Status st = s.updateSettingsInClient("alice", "acct", dict({{list, Value(lines)}, {"chk_update", Value("1")}}));
    EXPECT_EQ(st.errorNumber(), EFBIG) << list;
    EXPECT_EQ(read(appSettings()), before) << list;
  }
  EXPECT_TRUE(targets_->calls().empty());
  EXPECT_NE(trace().find("application settings not written"), std::string::npos);
  // The document is still built from the file.
  EXPECT_EQ(s.updateSettingsInPresesistance("alice", "acct", false).stringFor("chk_update"), "0");
}

TEST_F(PersistentStorageSettings, TheVerifySelectionAndTheNotificationSwitchAreWrittenAsTheDocumentSays) {
  auto s = store();
  const std::string verify = root_.at("home/alice/.local/share/tarsel/EnumerationVerifySelection.plist");
  // No stored selection: the default one, at the current hour and minute.
  EXPECT_EQ(s.updateSettingsInPresesistance("alice", "acct", false).stringFor("verify_bkset").substr(0, 3), "02:");

  // A first field of 0 stands for an interval in hours, which the second field gives: "00:06:30"
  // is stored as Hours with the selection 6.
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"verify_bkset", Value("00:06:30")}, {"chk_noti", Value("0")}})))
      << trace();
  const Value entry = *read(verify).get("acct");
  EXPECT_EQ(entry.stringFor("EnumerationFrequency"), "Hours");
  EXPECT_EQ(entry.stringFor("VerifySelection"), "6");
  EXPECT_TRUE(entry.get("LastEnumeratedTime") && entry.get("LastEnumeratedTime")->isDate());
  struct stat st{};
  ASSERT_EQ(::lstat(verify.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  // The way back is not the same text: the selection 6 moves into the first field, and "00:06:30"
  // reads as "06:06:30".
  EXPECT_NE(s.updateSettingsInPresesistance("alice", "acct", true).asString().find("verify_bkset=\"06:06:30\""),
            std::string::npos);
  // The notification switch goes into the cut-off details, not into the application settings. The
  // default -1 tells a missing key from the stored 0.
  EXPECT_EQ(read(ScheduleSettingsPaths::cutoffDetails("alice", "acct")).integerFor("adminNotificationEnableState", -1), 0);

  // The same selection again is not written; days, and a malformed text.
  clock_.advance(std::chrono::hours(1));
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"verify_bkset", Value("00:06:30")}})));
  EXPECT_EQ(*read(verify).get("acct"), entry);
  // A first field other than 0 counts days. It may be sent with one digit and is read back with
  // two, as "07:02:00".
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"verify_bkset", Value("7:02:00")}})));
  EXPECT_EQ(read(verify).get("acct")->stringFor("EnumerationFrequency"), "Days");
  EXPECT_EQ(s.updateSettingsInPresesistance("alice", "acct", false).stringFor("verify_bkset"), "07:02:00");
  // In turn: two fields, an hour past 23, a minute past 59, a field that is no number, and four
  // fields. After each refusal the 7 days stored before must still be there.
  for (const char* bad : {"1:2", "01:24:00", "01:02:60", "x:02:00", "01:02:00:00"}) {
    EXPECT_FALSE(s.updateSettingsInClient("alice", "acct", dict({{"verify_bkset", Value(bad)}}))) << bad;
    EXPECT_EQ(read(verify).get("acct")->stringFor("VerifySelection"), "7") << bad;
  }
  // The switch takes a number; a word such as "on" fails the apply instead of being read as off.
  EXPECT_FALSE(s.updateSettingsInClient("alice", "acct", dict({{"chk_noti", Value("on")}})));
  EXPECT_NE(trace().find("the verify selection not written"), std::string::npos);
}

TEST_F(PersistentStorageSettings, TheAccessorsOfTheNotificationDetailsMarkerVerifySelectionAndSwitch) {
  auto s = store();
  const std::string details = ScheduleSettingsPaths::notificationDetails(root_.at("home/alice"), "acct");
  // Missing, then read for the account a schedule name begins with.
  EXPECT_FALSE(s.notificationDetailsForUser("acct", "alice").has_value());
  std::filesystem::create_directories(std::filesystem::path(details).parent_path());
  ASSERT_TRUE(writePlistFile(details, dict({{"notifyMe", Value(1)}})));
  // The details were written by the test process, so they are handed to alice before the store
  // reads them for her.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.at("home/alice")))
    ::lchown(e.path().c_str(), 1000, 1000);
  // The account is the part before the colon: "acct: Online" finds the details of "acct".
  EXPECT_EQ(s.notificationDetailsForUser("acct: Online", "alice"), dict({{"notifyMe", Value(1)}}));
  EXPECT_FALSE(s.notificationDetailsForUser("other", "alice").has_value());
  // A link planted there is not followed.
  root_.writeFile("etc/target.plist", "untouched");
  std::filesystem::remove(details);
  // The old file had to be removed first, since a link cannot be created where something exists.
  std::filesystem::create_symlink(root_.at("etc/target.plist"), details);
  EXPECT_FALSE(s.notificationDetailsForUser("acct", "alice").has_value());
  EXPECT_EQ(root_.readFile("etc/target.plist"), "untouched");

  // The storage-service marker.
  EXPECT_FALSE(s.isVexloUser("acct"));
  // The content does not matter for this check, which turns true as soon as the file is there.
  root_.writeFile("var/lib/tarsel/users/acct/TSVexloUserDetails.plist", "<plist/>");
  EXPECT_TRUE(s.isVexloUser("acct"));
  // As a path this name would lead back to the very same marker, so the false shows that the name
  // is refused before it is made into a path.
  EXPECT_FALSE(s.isVexloUser("../users/acct"));

  // The verify selection both ways: none stored gives "02:" and the clock's
  // hour and minute; 7 days at 02:00 reads "07:02:00".
  EXPECT_EQ(s.fetchAndCreateVerifyBackupsetSettingForProfile("alice", "acct").substr(0, 3), "02:");
  // Stores what the verify_bkset field of the settings document stores, called directly here.
  ASSERT_TRUE(s.parseAndWriteVerifyBackupsetSettingWithData("7:02:00", "alice", "acct")) << trace();
  EXPECT_EQ(s.fetchAndCreateVerifyBackupsetSettingForProfile("alice", "acct"), "07:02:00");
  // A text with too few fields fails here just as it does within a whole document.
  EXPECT_FALSE(s.parseAndWriteVerifyBackupsetSettingWithData("7:02", "alice", "acct"));
  EXPECT_EQ(s.fetchAndCreateVerifyBackupsetSettingForProfile("alice", "other"), "");

  // The notification switch: a number is stored; none leaves the details.
  const std::string cutoff = ScheduleSettingsPaths::cutoffDetails("alice", "acct");
  // Without a value the call still succeeds and leaves an empty dictionary: the switch key is not
  // added with some default.
  ASSERT_TRUE(s.disableAllNotificationswithDetails(std::nullopt, "alice", "acct"));
  EXPECT_EQ(read(cutoff), Value::makeDictionary());
  ASSERT_TRUE(s.disableAllNotificationswithDetails(std::string("1"), "alice", "acct"));
  EXPECT_EQ(read(cutoff).integerFor("adminNotificationEnableState", -1), 1);
  // The same value for the account "other" is refused; the details of "acct" are not a fallback.
  EXPECT_FALSE(s.disableAllNotificationswithDetails(std::string("1"), "alice", "other"));
  // The name comes with a leading "/", the form in which the document shows it as txt_mpc.
  EXPECT_EQ(s.mpcName("acct"), "/alice-pc");
}

TEST_F(PersistentStorageSettings, TheCpuSwitchOfADedupLoginRewritesItsSettingsAndAsksForTheCheckOnce) {
  const std::string dedupPath = AccountFiles::deduplicationSettingPath("acct");
  // The device id of the later check request is read from this file, whose path is a template
  // filled in with the account.
  const std::string devicePath = fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {"acct"});
  for (const auto& path : {dedupPath, devicePath})
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The CPU switch is on but deduplicationEnabled is false, so the later rewrite can be seen to
  // change both.
  ASSERT_TRUE(writePlistFile(dedupPath, dict({{"OptimizeCpu", Value(true)}, {"deduplicationEnabled", Value(false)}})));
  ASSERT_TRUE(writePlistFile(devicePath, dict({{"device_id", Value("dev-1")}})));
  auto s = store();
  // Not a de-duplicating login: the switch is not its to change.
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"chk_optcpu", Value("0")}})));
  EXPECT_EQ(read(dedupPath).integerFor("OptimizeCpu", -1), 1);

  facts_->dedup = true;
  // Both texts mean on, which is what the file holds already, so neither leads to a check request.
  for (const char* same : {"1", "yes"})
    ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"chk_optcpu", Value(same)}})));
  EXPECT_TRUE(targets_->calls().empty());
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"chk_optcpu", Value("0")}})));
  // The rewrite stores more than the switch: deduplicationEnabled becomes true, in line with what
  // the facts now say about the login.
  EXPECT_EQ(read(dedupPath), dict({{"OptimizeCpu", Value(false)}, {"deduplicationEnabled", Value(true)}}));
  EXPECT_EQ(targets_->calls(),
            (std::vector<std::string>{"dedup check {\"Deduplication\":true,\"DeviceId\":\"dev-1\",\"Profile\":"
                                      "\"alice\",\"UserName\":\"acct\"}"}));
  struct stat st{};
  ASSERT_EQ(::lstat(dedupPath.c_str(), &st), 0);
  // These settings belong to the account and not to alice's files: the owner is root, and other
  // users may read them.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(s.updateSettingsInPresesistance("alice", "acct", false).stringFor("chk_optcpu"), "0");
}

TEST_F(PersistentStorageSettings, AnAccountOnlyActsOnTheProfilesItIsBoundTo) {
  // bob's account is bound to bob; a request names alice's profile with it.
  root_.addUser("bob", 1001, 1001);
  // The fake keeps a list of profiles for each account. "bobacct" gets bob alone, so alice is not
  // among them.
  bound_->profiles["bobacct"] = {"bob"};
  facts_->dedup = true;
  const Value bobPrefs = dict({{"bobacct", dict({{"BandwidthThrottleKey", Value(10)}})}});
  ASSERT_TRUE(writePlistFile(prefs(), bobPrefs));
  const std::string dedupPath = AccountFiles::deduplicationSettingPath("bobacct");
  std::filesystem::create_directories(std::filesystem::path(dedupPath).parent_path());
  ASSERT_TRUE(writePlistFile(dedupPath, dict({{"OptimizeCpu", Value("0")}})));
  auto s = store();
  // The profile exists and the account exists; what is wrong is the pair. Neither the shared
  // preferences nor a state file in alice's folder may change, and no target may hear of it.
  EXPECT_FALSE(s.updateSettingsInClient("alice", "bobacct", dict({{"slide_throttle", Value("70")}, {"chk_cdp", Value("1")}})));
  EXPECT_EQ(read(prefs()), bobPrefs);
  EXPECT_FALSE(std::filesystem::exists(UserStateFolder::keyPath("CDPFilePath", "alice", {"bobacct"})));
  EXPECT_TRUE(targets_->calls().empty());
  // Reading is refused for the pair as well, with an empty result in either form: an empty
  // dictionary or an empty text.
  EXPECT_EQ(s.updateSettingsInPresesistance("alice", "bobacct", false), Value::makeDictionary());
  EXPECT_EQ(s.updateSettingsInPresesistance("alice", "bobacct", true), Value(""));
  EXPECT_NE(trace().find("\"bobacct\" is not bound to the profile alice"), std::string::npos);

  // An account bound to no profile acts on none.
  bound_->profiles.erase("acct");
  EXPECT_FALSE(s.updateSettingsInClient("alice", "acct", dict({{"slide_throttle", Value("70")}})));
  EXPECT_EQ(read(prefs()), bobPrefs);
  EXPECT_TRUE(targets_->calls().empty());

  // One cloud account bound to two local users serves each of them: alice's
  // request is hers to make, and touches her account's settings alone.
  bound_->profiles["acct"] = {"bob", "alice"};
  EXPECT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"slide_throttle", Value("70")}})));
  const Value after = read(prefs());
  // Stops the test here if the entry is missing, before the next line follows the pointer.
  ASSERT_NE(after.get("acct"), nullptr) << after.toJson();
  EXPECT_EQ(after.get("acct")->integerFor("BandwidthThrottleKey"), 70);
  EXPECT_EQ(s.updateSettingsInPresesistance("alice", "acct", false).stringFor("slide_throttle"), "70");
  // bob's own account in the same file still has its old number after alice's apply.
  EXPECT_EQ(read(prefs()).get("bobacct")->integerFor("BandwidthThrottleKey"), 10);
}

}  // namespace
}  // namespace tarsel::test

namespace tarsel::test {
namespace {

// Adds nothing to the fixture; the derived class gives these tests a suite name of their own.
class PersistentStorageCleanup : public PersistentStorageSettings {};

TEST_F(PersistentStorageCleanup, ARecordChangesOnlyItsOwnKeysAndTellsTheDesktopApplicationOnce) {
  const std::string notice =
      "notice 100 alice acct {\"data\":{\"ChannelType\":\"archivecleanup\",\"UserName\":\"acct\",\"profile\":"
      "\"alice\"},\"type\":\"RemoteManage\"}";
  // One record, with the entry of "acct" that it has to leave behind.
  struct Case {
    const char* name;
    Value record;
    Value expected;  // alice's entry after the apply
  };
  // AutoUpdate has nothing to do with the cleanup and is there to be carried along unchanged.
  const Value before = dict({{"AutomaticSync", Value(false)},
                             {"mNumberOfDays", Value(30)},
                             {"mPercentageOfFiles", Value(10)},
                             {"AutoUpdate", Value(true)}});
  // Copies the starting entry and replaces the named keys, so each case spells out just what it
  // changes.
  const auto with = [&](std::initializer_list<std::pair<const std::string, Value>> changes) {
    Value v = before;
    for (const auto& [k, x] : changes) v.set(k, x);
    return v;
  };
  // The switch is accepted as text or as a number. A negative number or a word leaves the stored
  // one alone: in the first case -1 keeps the 30 days while the percentage goes from 10 to 20, and
  // in the last case nothing changes.
  const Case cases[] = {
      {"text switch on, days -1 kept", dict({{"arch_cleanup_checked", Value("1")}, {"freq_days", Value("-1")},
                                             {"freq_percent", Value("20")}}),
       with({{"AutomaticSync", Value(true)}, {"mPercentageOfFiles", Value(20)}})},
      {"numbers", dict({{"arch_cleanup_checked", Value(1)}, {"freq_days", Value(7)}}),
       with({{"AutomaticSync", Value(true)}, {"mNumberOfDays", Value(7)}})},
      {"switch off only", dict({{"arch_cleanup_checked", Value(0)}}), with({{"AutomaticSync", Value(false)}})},
      {"no number leaves the days", dict({{"freq_days", Value("ten")}, {"freq_percent", Value(-1)}}), before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from a fresh file and, just below, fresh targets, so no case sees the
    // changes or calls of the one before.
    writeAppSettings(dict({{"acct", before}, {"bob", dict({{"mNumberOfDays", Value(3)}})}}));
    auto targets = std::make_shared<RecordingTargets>();
    const persistentStorageReadWrite s(withMounts({&clock_, &accounts_, facts_, targets, bound_}));
    ASSERT_TRUE(s.updatePeriodicCleanupDetailsInClient("alice", "acct", c.record));
    const Value app = read(appSettings());
    EXPECT_EQ(*app.get("acct"), c.expected) << app.toJson();
    // bob's entry uses one of the same keys, so a write to the wrong account would show here.
    EXPECT_EQ(*app.get("bob"), dict({{"mNumberOfDays", Value(3)}}));
    // The notice goes out once per record, even in the last case, where the entry stays as it was.
    EXPECT_EQ(targets->calls(), std::vector<std::string>{notice});
    // The document of the server copy reads what was written.
    EXPECT_EQ(s.updatePeriodicCleanupSettingsInPresesistance("alice", "acct", false)->get("arch_cleanup_checked")
                  ->asBool(),
              c.expected.boolFor("AutomaticSync"));
  }
}

TEST_F(PersistentStorageCleanup, WithoutTheSettingsFileNothingIsStoredAndTheNoticeStillGoes) {
  auto s = store();
  // This differs from the settings apply, which tells nobody when there is no file: here the
  // record succeeds, stores nothing, and the desktop application is still told.
  ASSERT_TRUE(s.updatePeriodicCleanupDetailsInClient("alice", "acct", dict({{"arch_cleanup_checked", Value("1")}})));
  EXPECT_FALSE(std::filesystem::exists(appSettings()));
  EXPECT_EQ(targets_->calls().size(), 1u);
}

TEST_F(PersistentStorageCleanup, ALinkPlantedAtTheSettingsFileRefusesTheRecordAndLeavesItsTarget) {
  root_.writeFile("etc/target.plist", "untouched");
  std::filesystem::create_directories(std::filesystem::path(appSettings()).parent_path());
  std::filesystem::create_symlink(root_.at("etc/target.plist"), appSettings());
  auto s = store();
  // The link and, in the next line, a value that is no dictionary both fail the call. A failed
  // record sends no notice, so the target list stays empty.
  EXPECT_FALSE(s.updatePeriodicCleanupDetailsInClient("alice", "acct", dict({{"arch_cleanup_checked", Value("1")}})));
  EXPECT_FALSE(s.updatePeriodicCleanupDetailsInClient("alice", "acct", Value("no dictionary")));
  EXPECT_EQ(root_.readFile("etc/target.plist"), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(appSettings()));
  EXPECT_TRUE(targets_->calls().empty());
  EXPECT_NE(trace().find("Periodic-cleanup record for acct (alice) not applied"), std::string::npos);
}

}  // namespace
}  // namespace tarsel::test

namespace tarsel::test {
namespace {

// The computer's name and the monitor-start switch: the nickname update and
// the monitor start are recorded.
class PersistentStorageComputerName : public PersistentStorageSettings {
 protected:
  // Sets up the services with two callbacks that write down their calls in the fixture. Both
  // capture this, so the store must not live longer than the test. The mounts are filled in by
  // hand, as this store is not made through withMounts.
  persistentStorageReadWrite storeWithRecorders() {
    persistentStorageReadWrite::Services s{&clock_, &accounts_, facts_, targets_, bound_};
    s.mounts = noVolumes();
    s.nicknameUpdate = [this](const std::string& user, const std::string& profile, const std::string& name) {
      // The three parts are joined into one line, so the tests compare user, profile and name at
      // once.
      nicknames_.push_back(user + " " + profile + " " + name);
    };
    s.monitorStartChanged = [this] { ++monitorStarts_; };
    return persistentStorageReadWrite(std::move(s));
  }
  // One file holds the computer names of the accounts side by side, so writing one name has to
  // keep the entries of the others.
  std::string state() const { return root_.at("var/lib/tarsel/MultiplePCState.plist"); }
  std::vector<std::string> nicknames_;
  int monitorStarts_ = 0;
};

TEST_F(PersistentStorageComputerName, ANewNameIsStoredAndADeduplicatingAccountUpdatesItsNicknameOnce) {
  ASSERT_TRUE(writePlistFile(state(), dict({{"bob", dict({{"MultipleMacFolderName", Value("bobs")}})}})));
  // The type 1 makes "acct" count as de-duplicating here; the end of the test switches it to 0 on
  // the same store.
  facts_->type = 1;
  auto s = storeWithRecorders();
  // The document shows the name with a leading "/": sent back unchanged it is the same name.
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"txt_mpc", Value("/New Mac")}})));
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"txt_mpc", Value("/New Mac")}})));
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"txt_mpc", Value("New Mac")}})));
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"txt_mpc", Value("")}})));
  EXPECT_EQ(nicknames_, std::vector<std::string>{"acct alice New Mac"});
  const Value v = read(state());
  // Storing a name also sets the enabling key to "1".
  EXPECT_EQ(*v.get("acct"), dict({{"EnableMultipleMacBackupKey", Value("1")}, {"MultipleMacFolderName", Value("New Mac")}}));
  EXPECT_EQ(*v.get("bob"), dict({{"MultipleMacFolderName", Value("bobs")}}));
  struct stat st{};
  ASSERT_EQ(::lstat(state().c_str(), &st), 0);
  // The file serves several accounts, so it belongs to root and is readable for others, unlike the
  // 0600 files of alice.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // An account that does not de-duplicate only stores the name.
  facts_->type = 0;
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"txt_mpc", Value("Other")}})));
  EXPECT_EQ(read(state()).get("acct")->stringFor("MultipleMacFolderName"), "Other");
  EXPECT_EQ(nicknames_.size(), 1u);
}

// The lock of the multiple-computer state is one any user can hold: the
// name waits for it a bounded time of the clock, is given up meanwhile, and
// goes in once the lock is free.
TEST_F(PersistentStorageComputerName, ANameWaitsABoundedTimeForTheStateLockAndGoesInOnceItIsFree) {
  ASSERT_TRUE(writePlistFile(state(), dict({{"bob", dict({{"MultipleMacFolderName", Value("bobs")}})}})));
  ASSERT_TRUE(writePlistFile(FileLock::lockPathFor(state()), dict({})));
  // The raw text is kept, so even a rewrite with the same meaning but other bytes would be
  // noticed.
  const std::string before = root_.readFile("var/lib/tarsel/MultiplePCState.plist");
  // With this type no nickname update is involved, and the test is about the wait alone.
  facts_->type = 0;
  auto s = storeWithRecorders();
  // Takes the lock under uid 1001, another user than alice.
  test::HeldFileLock bob(FileLock::lockPathFor(state()), 1001, 1001);
  ASSERT_TRUE(bob.held());
  // The wait is measured on the virtual clock, which is moved forward while the apply waits, so
  // the seconds checked below do not pass in real time.
  const auto started = clock_.uptime();
  (void)test::driven(clock_, [&] { return s.updateSettingsInClient("alice", "acct", dict({{"txt_mpc", Value("New Mac")}})); });
  EXPECT_EQ(root_.readFile("var/lib/tarsel/MultiplePCState.plist"), before);
  // The apply has to keep trying for five seconds and give up before the sixth. The lower limit
  // fails an apply that gives up at once, the upper one an apply that waits much longer.
  EXPECT_GE(clock_.uptime() - started, Clock::Duration(std::chrono::seconds(5)));
  EXPECT_LT(clock_.uptime() - started, Clock::Duration(std::chrono::seconds(6)));
  // After the release the same request is sent again; the name that was given up before is not
  // stored by itself.
  bob.release();
  (void)test::driven(clock_, [&] { return s.updateSettingsInClient("alice", "acct", dict({{"txt_mpc", Value("New Mac")}})); });
  EXPECT_EQ(read(state()).get("acct")->stringFor("MultipleMacFolderName"), "New Mac");
  // bob's entry has to survive the late write as well.
  EXPECT_EQ(*read(state()).get("bob"), dict({{"MultipleMacFolderName", Value("bobs")}}));
}

TEST_F(PersistentStorageComputerName, ANameThatIsNoSingleFolderNameIsRefused) {
  // This type would bring a nickname update for an accepted name, so the empty list at the end
  // shows that none was sent for a refused one.
  facts_->type = 1;
  auto s = storeWithRecorders();
  // A separator inside the name, the parent folder behind the accepted leading slash, the current
  // folder, and a control character: none of them can be the name of one folder.
  for (const char* name : {"a/b", "/..", ".", "tab\there"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(s.updateSettingsInClient("alice", "acct", dict({{"txt_mpc", Value(name)}})));
  }
  // No state file existed before, so finding none shows that no refused name reached the disk.
  EXPECT_FALSE(std::filesystem::exists(state()));
  EXPECT_TRUE(nicknames_.empty());
}

TEST_F(PersistentStorageComputerName, AChangedMonitorStartSwitchStartsOrTellsTheMonitorOnce) {
  // The stored switch is on, so the first "0" is a real change and the second one is not.
  writeAppSettings(dict({{"acct", dict({{"launchOnStartup", Value(1)}})}}));
  auto s = storeWithRecorders();
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"start_monitor", Value("0")}})));
  ASSERT_TRUE(s.updateSettingsInClient("alice", "acct", dict({{"start_monitor", Value("0")}})));
  // The count stays at 1 after two equal requests: the callback follows a change of the stored
  // value, not the request.
  EXPECT_EQ(monitorStarts_, 1);
}

}  // namespace
}  // namespace tarsel::test
