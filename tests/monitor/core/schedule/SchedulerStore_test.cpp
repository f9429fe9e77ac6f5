// The schedule window's store over a real schedule file in a temporary root:
// daemon-form archives listed and saved back with only the change, removals
// and edits that re-read the file under its lock, the in-progress queries,
// the path catalog, destinations of several computers, the 5 s refresh, and
// the Backup Now job in the shared form.
#include "monitor/core/schedule/TarselSchedulerController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/files/FileLock.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/KeyedArchive.h"
#include "monitor/core/MonitorScheduleState.h"
#include "platform/notifications/FakeDistributedNotifications.h"
#include "tests/monitor/core/schedule/ScheduleFixtures.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel::monitor {
namespace {

using test::job;
using test::local;

// Relative to the temporary root: path() resolves it for ScheduleFile and FileLock, while
// root.readFile and root.writeFile take it as it stands. Its alice folder goes with the profile
// set in make().
constexpr const char* kFile = "var/lib/tarsel/user-state/alice/Schedules.plist";

// Members are destroyed in reverse order, so the controller, declared last, goes before the clock,
// loop, bus and daemon it holds pointers to. Keep it last when adding members.
struct Store {
  tarsel::test::TempRoot root;
  // Declared ahead of the clock so that the zone is in place before local() builds the start time.
  // The +0100 offsets expected below are Berlin's winter time.
  test::ScopedTimeZone zone{"Europe/Berlin"};
  // Driven by hand: while the loop waits for its next timer, time moves to it.
  VirtualClock clock{local(2025, 1, 31, 12, 0)};
  tarsel::test::BackgroundClockDriver stepper{clock};
  RunLoop loop{&clock};
  FakeDistributedNotifications bus;
  std::vector<Value> sent;
  // Read through the daemon object at each call, so a test can switch the kind of account after
  // the controller exists.
  bool storageService = false;
  int listChanges = 0;

  // The daemon's messages, recorded; the account's kind from `storageService`.
  struct Daemon final : DaemonRequestService, SignedInAccountService {
    explicit Daemon(Store& s) : s(s) {}
    // The answer is true for each message, so no test here covers a daemon that cannot be reached.
    bool sendToDaemon(const Value& m) override {
      s.sent.push_back(m);
      return true;
    }
    bool isBusinessUser() override { return false; }
    bool isPersonalUser() override { return false; }
    bool isStorageServiceAccount() override { return s.storageService; }
    bool shouldShowWebFiles() override { return true; }
    Store& s;
  } daemon{*this};
  std::unique_ptr<TarselSchedulerController> controller;

  // Prepares the folders before any controller exists, which lets a test write the schedule file
  // first and call make() afterwards.
  Store() {
    std::filesystem::create_directories(root.at("var/lib/tarsel/shared"));
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  }
  // One daemon object plays two roles, taking the messages and telling the account's kind. The
  // controller lists the file as soon as it is built, so tests that need rows from the start write
  // them before calling this.
  TarselSchedulerController& make() {
    TarselSchedulerController::Services services;
    services.clock = &clock;
    services.loop = &loop;
    services.notifications = &bus;
    services.daemon = &daemon;
    services.home = root.at("home/alice");
    services.profile = "alice";
    services.account = &daemon;
    controller = std::make_unique<TarselSchedulerController>(std::move(services));
    controller->listChanged = [this] { ++listChanges; };
    return *controller;
  }
  std::string path() const { return root.at(kFile); }
  // A failed ASSERT returns from this helper only; the test that called it is marked as failed but
  // runs on.
  void write(const std::vector<TarselScheduleItem>& items) { ASSERT_TRUE(ScheduleFile(path()).write(items)); }
  // Reads the disk afresh at each call, so it can differ from configuredSchedules(), which is the
  // controller's own list. It needs a readable file.
  std::vector<TarselScheduleItem> stored() const { return *ScheduleFile(path()).read(); }
  // The file's objects as archived (members the class may not know included).
  std::vector<ArchivedObject> raw() const {
    auto top = KeyedArchive::unarchive(root.readFile(kFile), "Schedules");
    std::vector<ArchivedObject> out;
    for (const auto& e : top->array()) out.push_back(e.object());
    return out;
  }
  std::vector<std::string> posted() const {
    std::vector<std::string> names;
    for (const auto& n : bus.posted()) names.push_back(n.name);
    return names;
  }
  // One line per message, "type:ChannelType:BackupType:Profile", in the order sent. Each message
  // must carry a "data" member.
  std::vector<std::string> told() const {
    std::vector<std::string> out;
    for (const auto& m : sent)
      out.push_back(m.stringFor("type") + ":" + m.get("data")->stringFor("ChannelType") + ":" +
                    m.get("data")->stringFor("BackupType") + ":" + m.get("data")->stringFor("Profile"));
    return out;
  }
};

// What the daemon writes: its restart flag, a member of a newer writer, a password member.
ArchivedObject daemonForm(const TarselScheduleItem& item, const std::string& password) {
  // Works on a copy, so the caller's item keeps its own flag and password and can still serve as
  // the expected value.
  TarselScheduleItem i = item;
  i.scheduleBackupWillRestart = true;
  i.password = password;
  ArchivedObject o("TarselScheduleItem");
  i.encodeWithCoder(o);
  // Added after the item has encoded itself, so the archive holds a member that was never set on
  // the item. The first test expects the 3 to survive a save.
  o.encodeInteger(3, "retryBudget");
  return o;
}

// A change sends two messages, online first and then local. The comparison is on whole vectors, so
// a repeated, missing or swapped message fails the test.
const std::vector<std::string> kToldOnce = {"RemoteManage:Scheduler:online:alice", "RemoteManage:Scheduler:local:alice"};

TEST(SchedulerStore, DaemonFormArchiveListsAndASaveChangesOnlyTheEdit) {
  Store s;
  const ArchivedObject a = daemonForm(job("a@x.com: alice", local(2025, 2, 1, 10, 0)), "s3cret");
  TarselScheduleItem restore = job("a@x.com: alice", local(2025, 2, 1, 11, 0));
  restore.scheduleType = 1;
  const ArchivedObject b = daemonForm(restore, "");
  // Written through KeyedArchive and not ScheduleFile, because only whole archived objects can
  // carry the extra member into the file.
  s.root.writeFile(kFile, *KeyedArchive::archivedData(ArchiveValue(ArchiveValue::Array{a, b}), "Schedules"));

  auto& c = s.make();
  ASSERT_EQ(c.configuredSchedules().size(), 2u);
  EXPECT_TRUE(c.configuredSchedules()[0].scheduleBackupWillRestart);
  EXPECT_EQ(c.TarselSchedulerDetailsForUser("a@x.com: alice").size(), 2u);
  EXPECT_TRUE(c.TarselSchedulerDetailsForUser("a@x.com").empty()) << "the whole user name only";

  // The selected item is the reference by which TarselUpdateSchedule finds the stored job, so it
  // is set before the edited copy is handed over.
  c.setScheduleItemOfSelectedIndex(c.configuredSchedules()[0]);
  TarselScheduleItem edited = c.configuredSchedules()[0];
  edited.emailids = "a@x.com,b@x.com";
  ASSERT_TRUE(c.TarselUpdateSchedule(edited));

  const auto after = s.raw();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], b) << "the other job is written back as read";
  // The two members skipped are the ones the save may change: emailids by the edit, password
  // because it is stored empty. Each of the others must keep its value, retryBudget included.
  for (const auto& field : a.fields()) {
    if (field.key == "emailids" || field.key == "password") continue;
    const ArchiveValue* now = after[0].decodeObjectForKey(field.key);
    ASSERT_NE(now, nullptr) << field.key;
    EXPECT_EQ(*now, field.value) << field.key;
  }
  // The loop above finds lost or altered members; the equal count also rules out added ones.
  EXPECT_EQ(after[0].fields().size(), a.fields().size());
  EXPECT_EQ(after[0].decodeStringForKey("emailids"), "a@x.com,b@x.com");
  EXPECT_EQ(after[0].decodeStringForKey("password"), "") << "the monitor stores no password";
  EXPECT_TRUE(after[0].decodeBoolForKey("scheduleBackupWillRestart"));
  EXPECT_EQ(after[0].decodeIntegerForKey("retryBudget"), 3);
  struct stat st {};
  ASSERT_EQ(::stat(s.path().c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode has to be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the user's own schedule, in the user's own folder";
  EXPECT_EQ(s.posted(), std::vector<std::string>{MVLocalizedString("updateSchedularUI")});
  EXPECT_EQ(s.told(), kToldOnce);
}

TEST(SchedulerStore, RowRemovalsTakeOnlyTheChosenJobsFromTheFileAsItIsNow) {
  Store s;
  std::vector<TarselScheduleItem> five;
  for (int i = 0; i < 5; ++i) five.push_back(job("a@x.com: alice", local(2025, 2, 1, 10 + i, 0)));
  five[2].frequency = TarselScheduleItem::Immediate;
  s.write(five);
  auto& c = s.make();
  ASSERT_EQ(c.configuredSchedules().size(), 5u);

  // Meanwhile the daemon runs and removes the Immediate job, and re-times job 4.
  ASSERT_TRUE(ScheduleFile(s.path()).update([](std::vector<TarselScheduleItem>& items) {
    // The file now holds the original jobs 0, 1, 3 and 4, while the controller's list still shows
    // all five.
    items.erase(items.begin() + 2);
    items.back().scheduleTime = local(2025, 2, 2, 14, 0);
    return true;
  }));
  // The indices are rows of the list on show, not of the file. Row 3 is the 13:00 job; by position
  // in the shortened file it would be the re-timed job 4, which has to stay. Row 17 does not exist
  // and is passed over without failing the call.
  ASSERT_TRUE(c.TarselDeleteSchedulerDeatilsAtIndices({1, 3, 17}));
  auto left = s.stored();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].hasSameArchivedMembers(five[0]));
  EXPECT_EQ(test::shown(left[1].scheduleTime), "2025-02-02 14:00:00 +0100") << "the daemon's re-timing stays";
  EXPECT_EQ(c.configuredSchedules().size(), 2u) << "the list follows the file";
  EXPECT_EQ(s.told(), kToldOnce);

  // A chosen job the daemon re-timed meanwhile is still that job.
  s.write(five);
  // Brings the list back to five rows before the file changes behind it again.
  c.ReloadSchedules();
  ASSERT_TRUE(ScheduleFile(s.path()).update([](std::vector<TarselScheduleItem>& items) {
    // Both time and status change here and row 1 is still found for removal. An edit is stricter:
    // in the next test a changed status alone makes TarselUpdateSchedule refuse.
    items[1].scheduleTime += std::chrono::hours(24);
    items[1].status = TarselScheduleItem::Completed;
    return true;
  }));
  ASSERT_TRUE(c.TarselDeleteSchedulerDeatilsAtIndices({1}));
  EXPECT_EQ(s.stored().size(), 4u);

  // Nothing chosen is left: nothing is written, nobody is told.
  s.sent.clear();
  // Four rows are left, so index 9 chooses none and the call reports false.
  EXPECT_FALSE(c.TarselDeleteSchedulerDeatilsAtIndices({9}));
  EXPECT_TRUE(s.sent.empty());
}

TEST(SchedulerStore, AnEditReplacesOnlyTheJobOfTheSameKindBackupTypeAndStatus) {
  Store s;
  TarselScheduleItem backup = job("a@x.com: alice", local(2025, 2, 1, 10, 0));
  // Copies of one job share its user name and time, so only scheduleType and backupType tell the
  // three apart. A match on name and time alone would edit the first row for each case.
  TarselScheduleItem restore = backup;
  restore.scheduleType = 1;
  restore.backupType = 2;
  TarselScheduleItem onDrive = backup;
  onDrive.backupType = 1;
  s.write({backup, onDrive, restore});
  auto& c = s.make();

  struct Case {
    const char* what;
    std::size_t reference;
    std::function<void(TarselScheduleItem&)> tweak;  // the stored job changes meanwhile
    // The row that must carry the edit; without a value the update has to be refused and the file
    // left without it.
    std::optional<std::size_t> replaced;
  };
  const Case cases[] = {
      {"restore job", 2, nullptr, 2},
      {"local backup job", 1, nullptr, 1},
      {"status moved on", 0, [](TarselScheduleItem& i) { i.status = 1; }, std::nullopt},
  };
  for (const auto& k : cases) {
    // Each case starts from fresh rows, since the one before may have left notifyOnFailure set in
    // the file.
    s.write({backup, onDrive, restore});
    c.ReloadSchedules();
    c.setScheduleItemOfSelectedIndex(c.configuredSchedules()[k.reference]);
    // Cases without a change hold an empty std::function, and calling that would throw.
    if (k.tweak) {
      ASSERT_TRUE(ScheduleFile(s.path()).update([&](std::vector<TarselScheduleItem>& items) {
        k.tweak(items[k.reference]);
        return true;
      }));
    }
    // There was no reload after the tweak, so this copy and the reference still carry the old
    // status while the file has the new one.
    TarselScheduleItem edited = c.configuredSchedules()[k.reference];
    edited.notifyOnFailure = true;
    EXPECT_EQ(c.TarselUpdateSchedule(edited), k.replaced.has_value()) << k.what;
    auto items = s.stored();
    // An optional without a value equals no index, so for the refused edit this expects the flag
    // to be off in all three rows.
    for (std::size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(items[i].notifyOnFailure, k.replaced == i) << k.what << " row " << i;
  }

  // Immediate jobs: the one equal to the reference (time within 60 s), not the first.
  TarselScheduleItem once1 = job("a@x.com: alice", local(2025, 2, 1, 9, 0), TarselScheduleItem::Immediate);
  // Half an hour after the first job, far outside the 60 s within which two times count as equal,
  // so the reference fits only the second.
  TarselScheduleItem once2 = job("a@x.com: alice", local(2025, 2, 1, 9, 30), TarselScheduleItem::Immediate);
  s.write({once1, once2});
  c.ReloadSchedules();
  c.setScheduleItemOfSelectedIndex(once2);
  TarselScheduleItem edited = once2;
  edited.sendEmailNotification = true;
  ASSERT_TRUE(c.TarselUpdateSchedule(edited));
  EXPECT_FALSE(s.stored()[0].sendEmailNotification);
  EXPECT_TRUE(s.stored()[1].sendEmailNotification);
}

TEST(SchedulerStore, AddedJobsAndMergedImmediateJobsCarryNoPassword) {
  Store s;
  auto& c = s.make();
  // The test has written no schedule file yet; the list is empty and the first add starts from
  // nothing.
  EXPECT_TRUE(c.configuredSchedules().empty());
  TarselScheduleItem added = job("a@x.com: alice", local(2025, 2, 1, 10, 0), TarselScheduleItem::Immediate);
  added.password = "typed";
  ASSERT_TRUE(c.TarseladdSchedulerDetails(added));
  ASSERT_TRUE(c.TarseladdSchedulerDetails(job("a@x.com: alice", local(2025, 2, 1, 12, 0), TarselScheduleItem::Immediate)));
  ASSERT_EQ(s.stored().size(), 2u);
  EXPECT_EQ(s.stored()[0].password, "");
  // Both Immediate jobs belong to the same user, so they are merged into one. The 12:00 job is
  // what remains, not the 10:00 one passed in.
  ASSERT_TRUE(c.checkExistanceOfOnceForSameUser(added));
  ASSERT_EQ(s.stored().size(), 1u);
  EXPECT_EQ(test::shown(s.stored()[0].scheduleTime), "2025-02-01 12:00:00 +0100");
  ASSERT_TRUE(c.TarselDeleteSchedulerDeatils(s.stored()[0]));
  EXPECT_TRUE(s.stored().empty());
  // Two adds, one merge and one removal make four.
  EXPECT_EQ(s.posted().size(), 4u) << "one notification per change";
}

TEST(SchedulerStore, AWriteThatCannotTakeTheLockFailsCleanlyAndLeavesTheFile) {
  Store s;
  s.write({job("a@x.com: alice", local(2025, 2, 1, 10, 0))});
  auto& c = s.make();
  const std::string before = s.root.readFile(kFile);
  // The test holds the lock itself, so the controller's attempt to remove row 0 cannot get it and
  // has to report false.
  auto held = FileLock::lock(s.path());
  ASSERT_TRUE(held);
  EXPECT_FALSE(c.TarselDeleteSchedulerDeatilsAtIndices({0}));
  EXPECT_EQ(s.root.readFile(kFile), before);
  EXPECT_TRUE(s.sent.empty());
  // A damaged file is never replaced either.
  held->unlock();
  // The lock is free again by now, so the add below fails because of the file's content and not
  // for want of the lock.
  s.root.writeFile(kFile, "damaged");
  EXPECT_FALSE(c.TarseladdSchedulerDetails(job("a@x.com: alice", local(2025, 2, 1, 10, 0))));
  EXPECT_EQ(s.root.readFile(kFile), "damaged");
  // One job was listed when the controller was made. After the failed add the list is empty and no
  // longer shows that row.
  EXPECT_TRUE(c.configuredSchedules().empty());
}

TEST(SchedulerStore, InProgressQueries) {
  Store s;
  auto& c = s.make();
  EXPECT_FALSE(c.isScheduleBackupInProgress());
  EXPECT_EQ(c.currentscheduleuser(), "");

  // The last argument is the status. The value 1 is what makes the queries below report this job
  // as in progress; the other job keeps the default.
  TarselScheduleItem running = job("jsmith: admin", local(2025, 2, 1, 10, 0), TarselScheduleItem::Daily, 1);
  // Differs from the first part of the user name on purpose: a storage service account is reported
  // as "jsmith", the text before the colon, other accounts by this member.
  running.TarselUserName = "jsmith-account";
  running.scheduleType = 1;
  s.write({job("x: admin", local(2025, 2, 1, 9, 0)), running});
  s.storageService = true;
  // The file was written after the controller was made and not reloaded, so a true answer shows
  // that this query reads the file itself.
  EXPECT_TRUE(c.isScheduleBackupInProgress());
  EXPECT_EQ(c.currentscheduleuser(), "jsmith");
  EXPECT_EQ(c.currentScheduleType(), 1);
  EXPECT_TRUE(c.scheduleOperationType());
  s.storageService = false;
  EXPECT_TRUE(c.isScheduleBackupInProgress());
  EXPECT_EQ(c.currentscheduleuser(), "jsmith-account");

  // No job is running now, yet the file is not empty. The account found last is carried over in
  // that case, while the operation type falls back to false.
  s.write({job("x: admin", local(2025, 2, 1, 9, 0))});
  EXPECT_FALSE(c.isScheduleBackupInProgress());
  EXPECT_EQ(c.currentscheduleuser(), "jsmith-account") << "no running job: the account stays";
  EXPECT_FALSE(c.scheduleOperationType());
  s.write({});
  EXPECT_FALSE(c.isScheduleBackupInProgress());
  EXPECT_EQ(c.currentscheduleuser(), "") << "an empty file empties it";

  s.write({running});
  // The list is brought up to date before the query for one user, which also wants the whole name:
  // "jsmith: admin" matches, "jsmith" does not.
  c.ReloadSchedules();
  EXPECT_TRUE(c.isScheduleBackupInProgressForUser("jsmith: admin"));
  EXPECT_FALSE(c.isScheduleBackupInProgressForUser("jsmith"));
  EXPECT_FALSE(c.isScheduleBackupNow());

  // The next jobs of the status menu.
  s.write({job("a@x.com: alice", local(2025, 2, 1, 10, 0)), job("a@x.com: alice", local(2025, 2, 1, 9, 0))});
  // The 10:00 job comes first in the file, so the 09:00 answer shows that the earliest time wins
  // and not the first row. This lookup takes the account without its profile part.
  ASSERT_TRUE(c.getNextScheduleForUser("a@x.com"));
  EXPECT_EQ(test::shown(c.getNextScheduleForUser("a@x.com")->scheduleTime), "2025-02-01 09:00:00 +0100");
  ASSERT_TRUE(c.nextScheduledItem());
  EXPECT_EQ(test::shown(c.nextScheduledItem()->scheduleTime), "2025-02-01 09:00:00 +0100");
}

TEST(SchedulerStore, PathCatalog) {
  Store s;
  auto& c = s.make();
  const std::string home = s.root.at("home/alice");
  // The %@ placeholder stays in the returned text; the catalog does not put an account in its
  // place.
  EXPECT_EQ(c.pathForApplicationFile(18), home + "/.local/share/tarsel/%@/backupReferenceFile.plist");
  EXPECT_EQ(c.pathForApplicationFile(3), "");
  EXPECT_EQ(c.pathForApplicationFile(4), home + "/.local/share/tarsel/LastUserLoginDetails.plist");
  EXPECT_EQ(c.pathForApplicationFile(37), UserStateFolder::keyPath("SchedulerSettingsFile", "alice"));
  EXPECT_EQ(c.pathForApplicationFile(23), s.root.at("var/lib/tarsel/user-state/alice/MonitorTrace.log"))
      << "the monitor's trace: its user's own";
  EXPECT_EQ(c.pathForApplicationFile(0), MVLocalizedString("UserDetailsPath")) << "its %@ kept";
  EXPECT_EQ(c.pathForApplicationFile(41), UserStateFolder::keyPath("SchedulerPreferencesFilePath", "alice"));
  // Each of these numbers must lead to a path. 3 is left out because it has none and gives an
  // empty string, as checked above.
  for (int id : {0, 4, 5, 7, 8, 9, 10, 11, 12, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 37, 40, 41, 42, 44})
    EXPECT_FALSE(c.pathForApplicationFile(id).empty()) << id;
  EXPECT_EQ(TarselSchedulerController::applicationName(), MVLocalizedString("ApplicationFullName"));
}

TEST(SchedulerStore, DestinationsOfSeveralComputers) {
  Store s;
  // Builds one account's entry. The switch is stored as the text "1" or "0", not as a plist
  // boolean.
  const auto account = [](const char* name, const char* enabled, const char* folder) {
    return std::string("<key>") + name + "</key><dict><key>EnableMultipleMacBackupKey</key><string>" + enabled +
           "</string><key>MultipleMacFolderName</key><string>" + folder + "</string></dict>";
  };
  s.root.writeFile("var/lib/tarsel/MultiplePCState.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + account("studio", "1", "Studio") +
                       account("off", "0", "Kitchen") + account("blank", "1", "") + "</dict></plist>");
  std::vector<TarselScheduleItem> items;
  // The part before the colon is the key into the state file: one account is switched on with a
  // folder, one is off, one is on without a folder name, and one has no entry.
  for (const char* name : {"studio", "off", "blank", "missing"}) items.push_back(job(std::string(name) + ": alice", local(2025, 2, 1, 9, 0)));
  // Names the studio account too, but with profile bob, status 1 and a destination of its own,
  // which must come through unchanged.
  items.push_back(job("studio: bob", local(2025, 2, 1, 9, 0), TarselScheduleItem::Daily, 1));
  items.back().destination = "Kept";
  s.write(items);
  auto& c = s.make();
  ASSERT_TRUE(c.updateMultipleMacStateOfScheduledItem());
  std::vector<std::string> destinations;
  for (const auto& i : s.stored()) destinations.push_back(i.destination);
  // Only the first job takes its folder name; switched off, blank and absent entries all end as
  // MyTarsel.
  EXPECT_EQ(destinations, (std::vector<std::string>{"Studio", "MyTarsel", "MyTarsel", "MyTarsel", "Kept"}));
}

TEST(SchedulerStore, RefreshEveryFiveSecondsWhileShownAndNotEditingKeepsTheRowIndex) {
  Store s;
  s.write({job("a: u", local(2025, 2, 1, 9, 0)), job("b: u", local(2025, 2, 1, 10, 0))});
  auto& c = s.make();
  c.setSelectedRow(1);
  // Starting the timer has no effect yet; showing the window is what sets the refresh going.
  c.startRefreshTimer();
  EXPECT_FALSE(c.isRefreshing()) << "not while the window is hidden";
  c.showSchedulerMainWindow();
  EXPECT_TRUE(c.isRefreshing());
  s.write({job("c: u", local(2025, 2, 1, 8, 0)), job("d: u", local(2025, 2, 1, 9, 0)),
           job("e: u", local(2025, 2, 1, 10, 0))});
  // Virtual time: 4.9 s is just short of the refresh and the old two rows stay. The next 200 ms
  // pass the 5 s mark and the three new rows appear.
  s.loop.runFor(std::chrono::milliseconds(4900));
  EXPECT_EQ(c.configuredSchedules().size(), 2u);
  s.loop.runFor(std::chrono::milliseconds(200));
  ASSERT_EQ(c.configuredSchedules().size(), 3u);
  // Row 1 was "b: u" and is now "d: u": the selection keeps its position and does not follow the
  // job.
  EXPECT_EQ(c.selectedRow(), 1u) << "by index";
  EXPECT_EQ(c.configuredSchedules()[1].username, "d: u");

  c.setEditing(true);
  EXPECT_FALSE(c.isRefreshing());
  s.write({job("f: u", local(2025, 2, 1, 8, 0))});
  // Long enough for two refreshes, so an unchanged list means that neither took place.
  s.loop.runFor(std::chrono::seconds(11));
  EXPECT_EQ(c.configuredSchedules().size(), 3u) << "no refresh while editing";
  c.setEditing(false);
  s.loop.runFor(std::chrono::milliseconds(5100));
  EXPECT_EQ(c.configuredSchedules().size(), 1u);
  // Only row 0 is left, so the old index 1 points past the end and the selection is cleared.
  EXPECT_EQ(c.selectedRow(), std::nullopt) << "the row is gone";
  c.windowDidClose();
  EXPECT_FALSE(c.isRefreshing());
}

TEST(SchedulerStore, BackupNowWritesASharedItemWithoutPassword) {
  Store s;
  s.write({job("b@x.com: bob", local(2025, 2, 1, 9, 0))});
  // No controller takes part here; the state object works on the same file by its path and adds
  // its job behind bob's.
  MonitorScheduleState state(s.path());
  ASSERT_TRUE(state.addImmediateJob("a@x.com", "alice", s.clock));
  const auto raw = s.raw();
  ASSERT_EQ(raw.size(), 2u);
  // Counts the archived members, so a member added to the item has to be counted here as well.
  EXPECT_EQ(raw[1].fields().size(), 27u) << "the shared item, every member";
  const auto items = s.stored();
  EXPECT_EQ(items[1].username, "a@x.com: alice");
  EXPECT_EQ(items[1].TarselUserName, "a@x.com");
  EXPECT_EQ(items[1].profileName, "alice");
  EXPECT_EQ(items[1].frequency, TarselScheduleItem::Immediate);
  EXPECT_EQ(items[1].password, "");
  // The clock still stands at 12:00:00 because the loop never ran, so the job is set 45 seconds
  // ahead.
  EXPECT_EQ(test::shown(items[1].scheduleTime), "2025-01-31 12:00:45 +0100");
  EXPECT_TRUE(state.hasAnySchedule());
}

}  // namespace
}  // namespace tarsel::monitor
