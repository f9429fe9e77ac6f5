// The settings store's scheduler document over real files: alice (uid 1000)
// with the account "acct", her schedule file and cut-off details in her
// state folder, her notification details in her home; New York time, a
// virtual clock at Tuesday 15 December 2026, 14:00.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "foundation/files/FileLock.h"
#include "foundation/files/FileSystemWrapper.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/schedule/ScheduleSettingsPaths.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using remote::persistentStorageReadWrite;
using Days = std::vector<std::int64_t>;


// Applies scheduler records through the store and checks the files they leave behind. A record
// from online() goes into updateSchedulerDetailsInClient, and the results are read back through
// UserScheduleFiles, the plist files and the trace log. The files belong to uid 1000 while the
// test process creates them, so the fixture hands them over with chown, which needs a privileged
// process. Stores made by store() hold pointers to the fixture's clock and accounts, and so must
// not outlive the test.
class PersistentStorageSchedule : public ::testing::Test {
 protected:
  PersistentStorageSchedule() {
    ::chmod(root_.path().c_str(), 0755);  // alice reaches her home
    // The ids here match the ones used in the chown calls and in the st_uid checks of the tests.
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    // The placeholder file makes the logs folder exist; trace() reads RemoteTrace.log from there.
    root_.writeFile("var/lib/tarsel/logs/.keep", "");
    // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  }

  // A file system given here serves the schedule file, which lets a test make just that write fail
  // while the other files of a record go to the real disk. It is passed as a plain pointer, so it
  // has to live longer than the store.
  persistentStorageReadWrite store(FileSystem* scheduleFileSystem = nullptr) {
    return persistentStorageReadWrite(withMounts({&clock_, &accounts_, std::make_shared<FakeFacts>(),
                                       std::make_shared<RecordingTargets>(), bound_, scheduleFileSystem}));
  }
  // The path starts from alice's home folder, while the cut-off details are found by her profile
  // name; the two files of one record therefore lie in different folders with different modes.
  std::string notificationPath() const { return ScheduleSettingsPaths::notificationDetails(root_.at("home/alice"), "acct"); }
  std::string cutoffPath() const { return ScheduleSettingsPaths::cutoffDetails("alice", "acct"); }
  // Stores the details as alice's own file. What the test process creates belongs to that process,
  // so everything below her home is handed to uid 1000 afterwards; lchown changes a link itself
  // and not what it points to. A failed ASSERT leaves just this helper, and the calling test runs
  // on.
  void writeNotification(const Value& details) const {
    std::filesystem::create_directories(std::filesystem::path(notificationPath()).parent_path());
    ASSERT_TRUE(writePlistFile(notificationPath(), details));
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.at("home/alice")))
      ::lchown(e.path().c_str(), 1000, 1000);
  }
  // alice's items as the scheduler reads them.
  std::vector<TarselScheduleItem> scheduled() const { return UserScheduleFiles(&accounts_).read(); }
  // Picks the items of this account and profile by the joined name "acct: alice" and by type. The
  // tests use 0 for the online set's item and 2 for the network-drive job.
  std::vector<TarselScheduleItem> ofType(int type) const {
    std::vector<TarselScheduleItem> out;
    for (auto& i : scheduled())
      if (i.username == "acct: alice" && i.backupType == type) out.push_back(i);
    return out;
  }
  std::string trace() const { return root_.readFile("var/lib/tarsel/logs/RemoteTrace.log"); }
  // Builds a record for alice's online set. The set name goes in last, so it replaces a bksetname
  // given by the caller; a test of a wrong name must build its dictionary itself.
  static Value online(std::initializer_list<std::pair<const std::string, Value>> more) {
    Value r = Value::makeDictionary(more);
    r.set("bksetname", Value("Default BackupSet_alice"));
    return r;
  }

  // Members are built in the order of their declaration. The zone has to come before clock_, whose
  // start is worked out from a local time: 14:00 has to mean 14:00 in New York and not in the zone
  // of the machine.
  ScopedTimeZone zone_{"America/New_York"};
  TempRoot root_;
  RealAccounts accounts_;
  VirtualClock clock_{localTime(2026, 12, 15, 14, 0, 0)};
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
};

TEST_F(PersistentStorageSchedule, AnOnlineRecordMakesAnItemTheSchedulerReads) {
  // A network-drive job of alice's is there before.
  TarselScheduleItem network(clock_.now());
  network.username = "acct: alice", network.TarselUserName = "acct", network.profileName = "alice";
  network.backupType = 2;
  ScheduleFile file(UserScheduleFiles::pathFor("alice"));
  // The file gets alice's ids, as the rewritten file is expected to have below.
  file.setOwner(1000, 1000);
  ASSERT_TRUE(file.write({network}));

  auto s = store();
  // All seven day digits together make the item Daily. At 14:00 on the clock, 16:00 is still to
  // come, so the schedule time falls on the same day, 15 December.
  ASSERT_TRUE(s.updateSchedulerDetailsInClient("alice", "acct",
                                               online({{"freq", Value("1234567")}, {"nxttrftime", Value("16:00:00")}})));
  auto items = ofType(0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].frequency, TarselScheduleItem::Daily);
  EXPECT_EQ(items[0].password, "");
  EXPECT_EQ(items[0].scheduleTime, localTime(2026, 12, 15, 16, 0, 0));
  struct stat st{};
  ASSERT_EQ(::stat(UserScheduleFiles::pathFor("alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  // The mask 07777 drops the file type bits and keeps the permissions with the set-id and sticky
  // bits, so an unexpected special bit fails the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second record replaces the online item instead of adding one. The digits count from 1 and
  // the stored days from 0: "135" becomes 0, 2 and 4.
  ASSERT_TRUE(s.updateSchedulerDetailsInClient("alice", "acct", online({{"freq", Value("135")}})));
  items = ofType(0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].frequency, TarselScheduleItem::SelectedDays);
  EXPECT_EQ(items[0].selectedDaysForSchedule, (Days{0, 2, 4}));
  ASSERT_TRUE(s.updateSchedulerDetailsInClient("alice", "acct", online({{"freq", Value("2")}})));

  // An empty frequency takes the online schedule away. The file itself has to stay, since the
  // network job lives in it too.
  ASSERT_TRUE(s.updateSchedulerDetailsInClient("alice", "acct", online({{"freq", Value("")}})));
  EXPECT_TRUE(ofType(0).empty());
  ASSERT_EQ(ofType(2).size(), 1u);  // the network job stays single
  // The file has been rewritten for four records by now, and the foreign item must have come
  // through each of them with its members unchanged.
  EXPECT_TRUE(ofType(2)[0].hasSameArchivedMembers(network));
}

TEST_F(PersistentStorageSchedule, TheDocumentIsBuiltFromTheProfilesFiles) {
  auto s = store();
  // With none of the files there the document is still complete: mailnoti falls back to 2, the
  // switches to 0, and the times, frequency and cut-off are empty. The last argument true asks for
  // the text form.
  EXPECT_EQ(s.updateSchedulerInPresesistance("alice", "acct", "online", true),
            Value("<item recno=\"1\" bksetname=\"Default BackupSet_alice\" nxttrftime=\"\" schtime=\"\" mailnoti=\"2\" "
                  "email=\"\" uname=\"acct\" freq=\"\" cutoff=\"\" desknoti_mac=\"0\" misssch_mac=\"0\"/>"));
  // These two stored values show up in the next document as mailnoti 3 and desknoti_mac 1.
  writeNotification(Value::makeDictionary({{"notifyMe", Value(0)}, {"desktopNotfnState", Value(1)}}));
  // 09:15 has already passed at 14:00 on the 15th, so both times of the document below show 16
  // December.
  ASSERT_TRUE(s.updateSchedulerDetailsInClient(
      "alice", "acct", online({{"freq", Value("24")}, {"nxttrftime", Value("09:15:00")}, {"cutoff", Value("06:00:00 PM")}})));
  EXPECT_EQ(s.updateSchedulerInPresesistance("alice", "acct", "online", true),
            Value("<item recno=\"1\" bksetname=\"Default BackupSet_alice\" nxttrftime=\"12-16-2026 09:15:00\" "
                  "schtime=\"12-16-2026 09:15:00\" mailnoti=\"3\" email=\"\" uname=\"acct\" freq=\"24\" "
                  "cutoff=\"06:00:00 PM\" desknoti_mac=\"1\" misssch_mac=\"0\"/>"));
  // With false the result is a list of records instead of text. The cut-off was sent with a record
  // of the online set, yet the local set shows it too: both read the same cut-off details.
  const Value records = s.updateSchedulerInPresesistance("alice", "acct", "local", false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(0).stringFor("cutoff"), "06:00:00 PM");
  // The cut-off went to alice's state folder as her file.
  struct stat st{};
  // lstat looks at the entry itself, so a link at this path would not pass for the file it points
  // to.
  ASSERT_EQ(::lstat(cutoffPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(notificationPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  // The notification details in her home are expected as 0644, the cut-off details in her state
  // folder as 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PersistentStorageSchedule, TheCutoffDetailsStayLockedFromTheReadThroughTheWrite) {
  auto s = store();
  // Leaves a known schedule, day 0, for the refused apply to be compared with. This record names
  // no cut-off and leaves no cut-off file, as the check inside the block shows.
  ASSERT_TRUE(s.updateSchedulerDetailsInClient("alice", "acct", online({{"freq", Value("1")}})));
  {
    // The monitor holds the cut-off details: the apply is refused whole.
    auto held = FileLock::lock(cutoffPath());
    ASSERT_TRUE(held);
    const Status st = s.updateSchedulerDetailsInClient("alice", "acct",
                                                       online({{"freq", Value("2")}, {"cutoff", Value("06:00:00 PM")}}));
    // The apply reports the held lock at once instead of waiting for it. It must leave the
    // schedule alone too: day digit 2 would have been stored as day 1, but day 0 is still there.
    EXPECT_EQ(st.errorNumber(), EWOULDBLOCK);
    EXPECT_FALSE(std::filesystem::exists(cutoffPath()));
    ASSERT_EQ(ofType(0).size(), 1u);
    EXPECT_EQ(ofType(0)[0].selectedDaysForSchedule, Days{0});
  }

  // A monitor's read-modify-writes of the same file under its lock, while
  // the daemon switches the cut-off: none of the monitor's edits is lost.
  constexpr int kEdits = 150;
  // Counts up MonitorEdits 150 times, each time reading, adding one and replacing the file under
  // the lock. If the store read the file before it took the lock, it would write back an old
  // counter and the final number would fall short.
  std::thread monitor([&] {
    for (int done = 0; done < kEdits;) {
      // A turn that finds the lock taken is tried again and not counted, so the loop ends after
      // 150 finished edits, however often it lost the lock.
      auto lock = FileLock::tryLock(cutoffPath());
      if (!lock) {
        std::this_thread::yield();
        continue;
      }
      auto v = readPlistFile(cutoffPath());
      // A missing file starts as an empty dictionary, so the counter begins at 0.
      Value details = v && v->isDictionary() ? *v : Value::makeDictionary();
      details.set("MonitorEdits", Value(details.integerFor("MonitorEdits", 0) + 1));
      auto bytes = serializePlist(details);
      ASSERT_TRUE(bytes);
      // A quick write (no sync) keeps the monitor's turn short, as a real one is.
      const std::string temporary = cutoffPath() + ".monitor";
      // The unnamed stream closes at the end of this statement, so the bytes are in the file
      // before it is renamed. Owner and mode are set on the temporary file, and the rename then
      // swaps it in whole: a reader finds the old file or the new one, not half of one.
      std::ofstream(temporary, std::ios::binary | std::ios::trunc) << *bytes;
      ASSERT_EQ(::chown(temporary.c_str(), 1000, 1000), 0);
      ASSERT_EQ(::chmod(temporary.c_str(), 0600), 0);
      ASSERT_EQ(::rename(temporary.c_str(), cutoffPath().c_str()), 0);
      ++done;
    }
  });
  int applied = 0;
  // 300 applies switch the cut-off on for even numbers and off for odd ones. Some may meet the
  // monitor's lock and be refused; that is allowed, so the successes are counted for the failure
  // message and not checked.
  for (int i = 0; i < 2 * kEdits; ++i)
    if (s.updateSchedulerDetailsInClient("alice", "acct", online({{"cutoff", Value(i % 2 ? "" : "06:00:00 PM")}})))
      ++applied;
  // The thread uses locals of this test by reference and must end before they do. The counter is
  // final only after the join.
  monitor.join();
  const auto details = readPlistFile(cutoffPath());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->integerFor("MonitorEdits", 0), kEdits) << applied << " applies";
}

TEST_F(PersistentStorageSchedule, ALinkAtTheNotificationDetailsRefusesTheApplyAndLeavesItsTarget) {
  // The target is a valid, empty property list, so the refusal cannot come from content that does
  // not parse.
  root_.writeFile("etc/target.plist", "<plist version=\"1.0\"><dict/></plist>");
  std::filesystem::create_directories(std::filesystem::path(notificationPath()).parent_path());
  std::filesystem::create_symlink(root_.at("etc/target.plist"), notificationPath());
  auto s = store();
  // The record carries a frequency as well as a notification value. The refusal over the second
  // must keep the first out too, which the empty list of items below shows.
  const Status st = s.updateSchedulerDetailsInClient("alice", "acct",
                                                     online({{"freq", Value("1")}, {"mailnoti", Value("3")}}));
  EXPECT_FALSE(st);
  EXPECT_EQ(root_.readFile("etc/target.plist"), "<plist version=\"1.0\"><dict/></plist>");
  EXPECT_TRUE(std::filesystem::is_symlink(notificationPath()));
  EXPECT_TRUE(ofType(0).empty());
  // The same link is tried through the method that writes the notification details alone.
  EXPECT_FALSE(s.updateNotificationDetails("alice", "acct", online({{"mailnoti", Value("3")}})));
  EXPECT_EQ(root_.readFile("etc/target.plist"), "<plist version=\"1.0\"><dict/></plist>");
  EXPECT_NE(trace().find("Scheduler record for acct (alice) refused"), std::string::npos);
}

TEST_F(PersistentStorageSchedule, ARecordIsAppliedWholeWhenTheScheduleFileCannotBeWritten) {
  const Value details = Value::makeDictionary({{"notifyMe", Value(1)}, {"emailIDs", Value("a@b.example")}});
  writeNotification(details);
  // The wrapper passes calls on to the real file system except for rename, which fails as on a
  // full disk. It stands under the schedule file alone, so the writes of the other two files can
  // succeed and have to be undone.
  FileSystemWrapper disk(realFileSystem());
  disk.fail(FileSystemWrapper::Op::Rename, ENOSPC);
  auto s = store(&disk);
  const Value record = online({{"freq", Value("1")}, {"mailnoti", Value("3")}, {"email", Value("")},
                               {"cutoff", Value("06:00:00 PM")}});
  const Status st = s.updateSchedulerDetailsInClient("alice", "acct", record);
  EXPECT_EQ(st.errorNumber(), ENOSPC) << st.message();
  // Neither the notification nor the cut-off details keep what was written
  // for a schedule that never came to be.
  ASSERT_TRUE(readPlistFile(notificationPath())) << trace();
  // Comparing the whole dictionary shows that the address is back as well, which the record's
  // empty "email" would have changed.
  EXPECT_EQ(readPlistFile(notificationPath()).value(), details);
  // There was no cut-off file before the apply, so undoing it means that none is left.
  EXPECT_FALSE(std::filesystem::exists(cutoffPath()));
  EXPECT_TRUE(ofType(0).empty());

  // With a schedule and a cut-off file there before, both stay as they were.
  ASSERT_TRUE(store().updateSchedulerDetailsInClient(
      "alice", "acct", online({{"freq", Value("2")}, {"cutoff", Value("07:00:00 AM")}})));
  const Value cutoffBefore = readPlistFile(cutoffPath()).value();
  EXPECT_FALSE(s.updateSchedulerDetailsInClient("alice", "acct", record));
  EXPECT_EQ(readPlistFile(cutoffPath()).value(), cutoffBefore);
  EXPECT_EQ(readPlistFile(notificationPath()).value(), details);
  ASSERT_EQ(ofType(0).size(), 1u);
  EXPECT_EQ(ofType(0)[0].selectedDaysForSchedule, Days{1});
  struct stat info{};
  ASSERT_EQ(::lstat(cutoffPath().c_str(), &info), 0);
  // A file put back by the daemon must still be alice's; one left to the daemon's own user would
  // fail here.
  EXPECT_EQ(info.st_uid, 1000u);

  // The same store then applies the same record, so the two failures have left behind nothing,
  // such as a held lock, that would stop it.
  disk.clearFaults();
  ASSERT_TRUE(s.updateSchedulerDetailsInClient("alice", "acct", record));
  // mailnoti 3 is stored as notifyMe 0, the reverse of the reading in the document test. The
  // default -1 keeps a missing key apart from a stored 0.
  EXPECT_EQ(readPlistFile(notificationPath())->integerFor("notifyMe", -1), 0);
  EXPECT_EQ(readPlistFile(cutoffPath())->integerFor("EnableCutoffTimeKey", -1), 1);
  EXPECT_EQ(ofType(0).size(), 1u);
}

TEST_F(PersistentStorageSchedule, AnEmailFieldPastTheSizeCapRefusesTheRecord) {
  const Value details = Value::makeDictionary({{"notifyMe", Value(1)}});
  writeNotification(details);
  auto s = store();
  // The run of letters alone is as long as the cap, so the address built from it is longer.
  const std::string huge(persistentStorageReadWrite::kMaxSettingsBytes, 'a');
  const Status st = s.updateSchedulerDetailsInClient("alice", "acct",
                                                     online({{"freq", Value("1")}, {"email", Value(huge + "@b.example")}}));
  // An address that long is no e-mail address: refused at its door, before
  // the size cap of the settings file is reached.
  EXPECT_EQ(st.errorNumber(), EINVAL);
  EXPECT_EQ(readPlistFile(notificationPath()).value(), details);
  EXPECT_TRUE(ofType(0).empty());
  // Through the other method the same run goes without any "@" part, and is refused as well.
  EXPECT_FALSE(s.updateNotificationDetails("alice", "acct", online({{"email", Value(huge)}})));
  EXPECT_EQ(readPlistFile(notificationPath()).value(), details);
  EXPECT_NE(trace().find("is no list of e-mail addresses"), std::string::npos);
  // Within the cap the same record applies.
  EXPECT_TRUE(s.updateSchedulerDetailsInClient("alice", "acct",
                                               online({{"freq", Value("1")}, {"email", Value("a@b.example")}})));
}

// The addresses of a record go into the user's settings and from there into
// the server's mail request: a record whose "email" is no list of plain
// addresses is refused whole, through either door.
TEST_F(PersistentStorageSchedule, AnEmailFieldThatIsNoListOfAddressesRefusesTheRecord) {
  const Value details = Value::makeDictionary({{"notifyMe", Value(1)}});
  writeNotification(details);
  auto s = store();
  // Two texts hold line breaks, which would begin a new line in a mail header; one has a list
  // entry without "@", one a space inside an address, and one ends in the control character DEL.
  for (const char* email : {"a@b.example\r\nBcc: c@d.example", "a@b.example\nc@d.example", "a@b.example, nobody",
                            "a b@c.example", "a@b.example\x7f"}) {
    SCOPED_TRACE(email);
    const Status st = s.updateSchedulerDetailsInClient("alice", "acct", online({{"freq", Value("1")}, {"email", Value(email)}}));
    EXPECT_EQ(st.errorNumber(), EINVAL);
    EXPECT_FALSE(s.updateNotificationDetails("alice", "acct", online({{"email", Value(email)}})));
    // Checked after both calls, so a refusal through either method must have left the stored
    // details as they were.
    EXPECT_EQ(readPlistFile(notificationPath()).value(), details);
  }
  EXPECT_TRUE(ofType(0).empty());
  EXPECT_NE(trace().find("is no list of e-mail addresses"), std::string::npos);
  // A list of addresses, and no address at all, apply.
  EXPECT_TRUE(s.updateNotificationDetails("alice", "acct", online({{"email", Value("a@b.example; c@d.example")}})));
  // The list is stored as it was sent, semicolon and space included.
  EXPECT_EQ(readPlistFile(notificationPath())->stringFor("emailIDs"), "a@b.example; c@d.example");
  EXPECT_TRUE(s.updateNotificationDetails("alice", "acct", online({{"email", Value("")}})));
  // An empty address text is a valid request: it is stored as the e-mail switch turned off, not
  // refused as a malformed list.
  EXPECT_EQ(readPlistFile(notificationPath())->integerFor("emailEnableState", -1), 0);
}

TEST_F(PersistentStorageSchedule, AFifoPlantedAtALockFileRefusesTheApplyWithoutBlocking) {
  // alice can write her state folder: a FIFO where the cut-off details'
  // lock file goes neither holds the daemon nor passes for a lock.
  ASSERT_EQ(::mkfifo(FileLock::lockPathFor(cutoffPath()).c_str(), 0600), 0);
  auto s = store();
  const Status st = s.updateSchedulerDetailsInClient("alice", "acct", online({{"freq", Value("1")}}));
  EXPECT_EQ(st.errorNumber(), EINVAL);
  EXPECT_TRUE(ofType(0).empty());
  EXPECT_NE(trace().find("is no regular file"), std::string::npos);
}

TEST_F(PersistentStorageSchedule, RefusedRequestsChangeNothing) {
  auto s = store();
  {
    // alice's monitor holds her schedule file: the daemon does not wait.
    auto held = FileLock::lock(UserScheduleFiles::pathFor("alice"));
    ASSERT_TRUE(held);
    const Status st = s.updateSchedulerDetailsInClient("alice", "acct", online({{"freq", Value("1")}}));
    EXPECT_FALSE(st);
    EXPECT_EQ(st.errorNumber(), EWOULDBLOCK);
  }
  // The next four requests each break one rule: a user that does not exist, an account name with a
  // path in it, an array where a dictionary belongs, and a set name that is neither of alice's
  // sets.
  EXPECT_FALSE(s.updateSchedulerDetailsInClient("nobody", "acct", online({{"freq", Value("1")}})));
  EXPECT_FALSE(s.updateSchedulerDetailsInClient("alice", "../acct", online({{"freq", Value("1")}})));
  EXPECT_FALSE(s.updateSchedulerDetailsInClient("alice", "acct", Value::makeArray()));
  EXPECT_FALSE(s.updateSchedulerDetailsInClient("alice", "acct",
                                                Value::makeDictionary({{"bksetname", Value("x")}, {"freq", Value("1")}})));
  // This looks at the unfiltered list, so an item stored under some other name or type would be
  // noticed too.
  EXPECT_TRUE(scheduled().empty());
  EXPECT_NE(trace().find("names neither set of alice"), std::string::npos);
  EXPECT_NE(trace().find("holds no record"), std::string::npos);
  // Reading for an unknown profile gives an empty text, not a document with empty fields.
  EXPECT_EQ(s.updateSchedulerInPresesistance("nobody", "acct", "online", true), Value(""));
}

}  // namespace
}  // namespace tarsel::test
