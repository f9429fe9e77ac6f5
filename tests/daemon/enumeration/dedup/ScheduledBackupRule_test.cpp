// Whether a scheduled online backup of the profile is about to start.
#include <gtest/gtest.h>

#include "daemon/enumeration/dedup/ScheduledBackupRule.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/schedule/ScheduleFile.h"
#include "tests/support/TempRoot.h"

#include <fstream>

namespace tarsel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The rule counts whole minutes left, dropping the seconds, and takes 1 to 15 as due. So 15 min 59
// s is still 15 and due, 16 min is not, and 40 s is 0 and not due.
TEST(ScheduledBackupRule, DueWithinFifteenWholeMinutesOrRunning) {
  const Clock::WallTime now = VirtualClock::defaultStart();
  struct Case {
    const char* what;
    ScheduledBackupEntry entry;
    bool due;
  };
  // Entry fields in order: profile, account, backup type, start time, status. Status 1 means
  // running and makes an entry due whatever its time, as 50 minutes past shows. Profile, account
  // and type 0 must match first: the last three rows are 5 minutes away and running, yet not due.
  const Case cases[] = {
      {"in exactly 15 minutes", {"anna", "alice", 0, now + minutes(15), 0}, true},
      {"in 15 minutes 59 seconds", {"anna", "alice", 0, now + minutes(15) + seconds(59), 0}, true},
      {"in 16 minutes", {"anna", "alice", 0, now + minutes(16), 0}, false},
      {"in 1 minute", {"anna", "alice", 0, now + minutes(1), 0}, true},
      {"in 40 seconds", {"anna", "alice", 0, now + seconds(40), 0}, false},
      {"passed", {"anna", "alice", 0, now - minutes(5), 0}, false},
      {"passed but running", {"anna", "alice", 0, now - minutes(50), 1}, true},
      {"another profile", {"bob", "alice", 0, now + minutes(5), 1}, false},
      {"another account", {"anna", "carol", 0, now + minutes(5), 1}, false},
      {"a local backup", {"anna", "alice", 1, now + minutes(5), 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each entry is judged in a list of its own, so no row can pass because of another.
    EXPECT_EQ(isScheduleJobDueOrRunning({c.entry}, "anna", "alice", now), c.due);
  }
}

TEST(ScheduledBackupRule, UnreadableScheduleCountsAsNothingDue) {
  VirtualClock clock{VirtualClock::defaultStart()};
  ScheduleListLookup unreadable([] { return std::nullopt; }, clock);
  EXPECT_FALSE(unreadable.isScheduleJobForTimeInterval("anna", "alice"));
  // The start time is left at the clock's epoch, far outside the window, so only status 1 can make
  // this true.
  ScheduleListLookup running(
      [] { return std::vector<ScheduledBackupEntry>{{"anna", "alice", 0, {}, 1}}; }, clock);
  EXPECT_TRUE(running.isScheduleJobForTimeInterval("anna", "alice"));
}

TEST(ScheduledBackupRule, ScheduleFileGivesItsBackupJobsAsEntries) {
  test::TempRoot root;
  const std::string path = root.at("/var/lib/tarsel/user-state/anna/Schedules.plist");
  // The fallback list holds one entry, so size 0 proves that a missing file gives an empty list
  // and not nullopt.
  EXPECT_EQ(scheduleFileEntries(path).value_or(std::vector<ScheduledBackupEntry>{{}}).size(), 0u);  // no file yet
  ASSERT_TRUE(UserStateFolder::ensure("anna", 1000, 1000).isOk());
  const Clock::WallTime at = VirtualClock::defaultStart() + minutes(3);
  TarselScheduleItem backup(at), restore(at);
  backup.profileName = "anna";
  // The account is the part before the colon, so the entry's userName is "alice".
  backup.TarselUserName = "alice: anna";
  backup.backupType = 2;
  backup.status = TarselScheduleItem::InProgress;
  backup.setScheduleTime(at);
  // Both items share the same time; the restore job must be left out, hence one entry from two
  // items.
  restore.scheduleType = 1;
  ASSERT_TRUE(ScheduleFile(path).write({backup, restore}).isOk());
  const auto entries = scheduleFileEntries(path);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].profileName, "anna");
  EXPECT_EQ((*entries)[0].userName, "alice");
  EXPECT_EQ((*entries)[0].backupType, 2);
  // InProgress arrives as 1, the status the rule takes as running.
  EXPECT_EQ((*entries)[0].status, 1);
  EXPECT_EQ((*entries)[0].scheduleTime, at);
  // A damaged file is no list at all.
  std::ofstream(path, std::ios::trunc) << "not an archive";
  // Nullopt here, unlike the empty list of a missing file; the lookup answers false for it.
  EXPECT_FALSE(scheduleFileEntries(path));
}

}  // namespace
}  // namespace tarsel
