// Whether a scheduled online backup of the profile is about to start.
#include <gtest/gtest.h>

#include "daemon/enumeration/dedup/ScheduledBackupRule.h"
#include "foundation/runtime/VirtualClock.h"

namespace tarsel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(ScheduledBackupRule, DueWithinFifteenWholeMinutesOrRunning) {
  const Clock::WallTime now = VirtualClock::defaultStart();
  struct Case {
    const char* what;
    ScheduledBackupEntry entry;
    bool due;
  };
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
    EXPECT_EQ(isScheduleJobDueOrRunning({c.entry}, "anna", "alice", now), c.due);
  }
}

TEST(ScheduledBackupRule, UnreadableScheduleCountsAsNothingDue) {
  VirtualClock clock;
  ScheduleListLookup unreadable([] { return std::nullopt; }, clock);
  EXPECT_FALSE(unreadable.isScheduleJobForTimeInterval("anna", "alice"));
  ScheduleListLookup running(
      [] { return std::vector<ScheduledBackupEntry>{{"anna", "alice", 0, {}, 1}}; }, clock);
  EXPECT_TRUE(running.isScheduleJobForTimeInterval("anna", "alice"));
}

}  // namespace
}  // namespace tarsel
