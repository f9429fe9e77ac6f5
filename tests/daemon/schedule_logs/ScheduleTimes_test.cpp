// Time rules of schedule items in a zone with daylight-saving time
// (America/New_York: clocks go forward on 10 March 2024 at 02:00).
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "daemon/schedule_logs/scheduler/ScheduleTimes.h"

namespace tarsel {
namespace {

using namespace schedule_times;

class ScheduleTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // A local time of the zone.
  static WallTime at(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm p{};
    p.tm_year = y - 1900, p.tm_mon = mo - 1, p.tm_mday = d, p.tm_hour = h, p.tm_min = mi, p.tm_sec = s;
    p.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&p));
  }
  static TarselScheduleItem item(int frequency, WallTime t, std::vector<std::int64_t> days = {}) {
    TarselScheduleItem i(t);
    i.frequency = frequency;
    i.selectedDaysForSchedule = std::move(days);
    return i;
  }
  std::optional<std::string> old_;
};

TEST_F(ScheduleTimes, StartWindowRunsFromTheSecondToSixtyMinutesFiftyNineAfter) {
  const WallTime ten = at(2024, 3, 5, 10, 0, 0);
  struct Case {
    WallTime now;
    bool in;
  } cases[] = {{ten, true}, {at(2024, 3, 5, 11, 0, 59), true}, {at(2024, 3, 5, 9, 59, 30), false},
               {at(2024, 3, 5, 11, 1, 0), false}};
  for (const auto& c : cases) EXPECT_EQ(isInStartWindow(ten, c.now), c.in);
}

TEST_F(ScheduleTimes, DailyAfterRunKeepsTheLocalTimeAcrossTheClockChange) {
  // Run on Saturday 9 March at 10:00 EST: next is Sunday 10:00 EDT, 23 hours later.
  const WallTime ran = at(2024, 3, 9, 10, 0);
  const WallTime next = setScheduleTimeForItem(item(TarselScheduleItem::Daily, ran), ran + std::chrono::seconds(5));
  EXPECT_EQ(next, at(2024, 3, 10, 10, 0));
  EXPECT_EQ(next - ran, std::chrono::hours(23));
  // Three days behind, re-timed at 15:00: tomorrow 10:00.
  EXPECT_EQ(setScheduleTimeForItem(item(TarselScheduleItem::Daily, at(2024, 3, 2, 10, 0)), at(2024, 3, 5, 15, 0)),
            at(2024, 3, 6, 10, 0));
}

TEST_F(ScheduleTimes, MissedItems) {
  const WallTime ten = at(2024, 3, 1, 10, 0);
  EXPECT_EQ(*missedScheduleTime(item(TarselScheduleItem::Daily, ten), at(2024, 3, 5, 9, 0)), at(2024, 3, 5, 10, 0));
  EXPECT_EQ(*missedScheduleTime(item(TarselScheduleItem::Daily, ten), at(2024, 3, 5, 11, 30)), at(2024, 3, 6, 10, 0));
  EXPECT_FALSE(missedScheduleTime(item(TarselScheduleItem::Immediate, ten), at(2024, 3, 5, 9, 0)));
  // Hourly items advance by hours, monthly ones by months (the day clamped), until later than now.
  EXPECT_EQ(*missedScheduleTime(item(TarselScheduleItem::Hourly, ten), at(2024, 3, 1, 12, 30)), at(2024, 3, 1, 13, 0));
  EXPECT_EQ(*missedScheduleTime(item(TarselScheduleItem::Monthly, at(2024, 1, 31, 8, 0)), at(2024, 2, 10, 0, 0)),
            at(2024, 2, 29, 8, 0));
  EXPECT_EQ(*missedScheduleTime(item(TarselScheduleItem::OneTime, ten), at(2024, 3, 5, 9, 0)), ten);
}

TEST_F(ScheduleTimes, WeekdaySearch) {
  // 4 March 2024 is a Monday.
  const WallTime monday = at(2024, 3, 4, 10, 0);
  EXPECT_EQ(setScheduleTimeForItem(item(5, monday, {1, 3, 5}), monday + std::chrono::seconds(30)),
            at(2024, 3, 6, 10, 0));
  // Missed for days, re-timed on Wednesday 6 March with Wednesday listed.
  const WallTime old = at(2024, 2, 26, 10, 0);
  EXPECT_EQ(nextScheduleDateForSelectedDays(item(5, old, {3}), at(2024, 3, 6, 9, 0)), at(2024, 3, 6, 10, 0));
  EXPECT_EQ(nextScheduleDateForSelectedDays(item(5, old, {3}), at(2024, 3, 6, 10, 0, 30)), at(2024, 3, 6, 10, 0))
      << "less than a whole minute past";
  // Over the clock change: Friday 8 March -> Monday 11 March 10:00 EDT.
  EXPECT_EQ(nextScheduleDateForSelectedDays(item(5, at(2024, 3, 8, 10, 0), {1}), at(2024, 3, 8, 10, 1)),
            at(2024, 3, 11, 10, 0));
  // No days: a weekly rhythm, 7 days after the first candidate.
  EXPECT_EQ(nextScheduleDateForSelectedDays(item(5, monday, {}), monday + std::chrono::seconds(30)),
            at(2024, 3, 12, 10, 0));
}

}  // namespace
}  // namespace tarsel
