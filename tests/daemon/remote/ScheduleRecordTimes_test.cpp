// Date and day texts of scheduler records.
#include "daemon/remote/settings/ScheduleRecordTimes.h"

#include <gtest/gtest.h>

#include "tests/support/ScopedTimeZone.h"

namespace tarsel::test {
namespace {

namespace times = remote::ScheduleRecordTimes;
using times::TimeReader;

// A missing time becomes the text "none", so one string comparison covers both a time read and a
// refusal.
std::string timeOf(const std::optional<Clock::WallTime>& t) { return t ? times::write(*t, "HH:mm:ss") : "none"; }

TEST(ScheduleRecordTimes, ReadersTakeTheTimeOfDayOfTheirPatterns) {
  // Kolkata lies at +05:30, so an offset that was applied would show: 07:30:05 at -0800 is
  // 15:30:05 UTC and would come out here as 21:00:05, not as the expected 07:30:05.
  ScopedTimeZone zone("Asia/Kolkata");
  struct Case {
    const char* text;
    TimeReader reader;
    const char* expected;
  };
  const Case cases[] = {
      {"2026-12-15 07:30:05", TimeReader::NextRunUpdate, "07:30:05"},
      {"2026_12_15 07:30:05", TimeReader::NextRunUpdate, "07:30:05"},  // "_" read as "-"
      {"15-12-2026 07:30:05", TimeReader::NextRunUpdate, "07:30:05"},
      {"12-15-2026 07:30:05", TimeReader::NextRunUpdate, "07:30:05"},  // month first
      {"2026-12-15 07:30:05 -0800", TimeReader::NextRunUpdate, "07:30:05"},  // the zone is ignored
      {"2026-12-15 07:30:05 -0800", TimeReader::NextRunCreate, "07:30:05"},
      {"07:30:05", TimeReader::NextRunCreate, "07:30:05"},
      {"10::", TimeReader::NextRunUpdate, "10:00:00"},  // colon repair
      {"10", TimeReader::NextRunUpdate, "none"},
      {"25:00:00", TimeReader::NextRunUpdate, "none"},  // out of range
      {"07:61:00", TimeReader::NextRunUpdate, "none"},
      {"2026-02-30 07:30:05", TimeReader::NextRunUpdate, "none"},  // no such day
      {"tomorrow", TimeReader::NextRunUpdate, "none"},
      {"07:30:05 PM", TimeReader::OnlineCutoff, "19:30:05"},
      {"12:00:00 AM", TimeReader::OnlineCutoff, "00:00:00"},
      {"07:30:05 pm", TimeReader::LocalCutoff, "19:30:05"},
      {"2026-12-15 07:30:05 +0100", TimeReader::OnlineCutoff, "07:30:05"},
      {"2026-12-15 07:30:05 +0100", TimeReader::LocalCutoff, "none"},  // not among its patterns
      {"07:30:05 PM", TimeReader::CreateCutoff, "none"},
      {"15-12-2026 18:00:00", TimeReader::CreateCutoff, "18:00:00"},
      {"18::", TimeReader::CreateCutoff, "none"},  // no colon repair
      {"18::", TimeReader::LocalCutoff, "18:00:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(timeOf(times::readTimeOfDay(c.text, c.reader)), c.expected) << c.text;
}

TEST(ScheduleRecordTimes, AnUnreadTimeIsNoTimeTodayAReadOneIsToday) {
  ScopedTimeZone zone("America/New_York");
  const auto now = localTime(2026, 12, 15, 14, 0);
  EXPECT_FALSE(times::todayAtReadTime("soon", TimeReader::NextRunUpdate, now));
  EXPECT_FALSE(times::todayAtReadTime("", TimeReader::OnlineCutoff, now));
  // Ten o'clock is already past at 14:00, yet the result stays on today's date and is not moved on
  // to tomorrow.
  const auto repaired = times::todayAtReadTime("10::", TimeReader::NextRunUpdate, now);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(times::write(*repaired, "yyyy-MM-dd HH:mm:ss"), "2026-12-15 10:00:00");
}

TEST(ScheduleRecordTimes, WritingAndTheZoneFreeReading) {
  ScopedTimeZone zone("America/New_York");
  const auto evening = localTime(2026, 12, 15, 19, 5, 9);
  EXPECT_EQ(times::write(evening, "hh:mm:ss a"), "07:05:09 PM");
  // Midnight is hour 12 on the twelve-hour pattern, not hour 00.
  EXPECT_EQ(times::write(localTime(2026, 12, 15, 0, 0, 0), "hh:mm:ss a"), "12:00:00 AM");
  EXPECT_EQ(times::scheduleTimeText(evening), "2026-12-15 19:05:09 -0500");
  // July is daylight time in New York, so the offset is -0400 where December gave -0500: it
  // belongs to the date written, not to the day the code runs.
  EXPECT_EQ(times::scheduleTimeText(localTime(2026, 7, 1, 8, 0, 0)), "2026-07-01 08:00:00 -0400");
  // Another zone's text keeps its wall-clock digits.
  const auto wall = times::dateIgnoringTimeZone("2026-12-15 23:10:00 +0530");
  ASSERT_TRUE(wall);
  EXPECT_EQ(times::write(*wall, "MM-dd-yyyy HH:mm:ss"), "12-15-2026 23:10:00");
  EXPECT_TRUE(times::dateIgnoringTimeZone("2026-12-15  23:10:00"));  // empty parts skipped
  // A date alone lacks the time part, so there is nothing to read.
  EXPECT_FALSE(times::dateIgnoringTimeZone("2026-12-15"));
  EXPECT_FALSE(times::dateIgnoringTimeZone(""));
  // The zone is honoured by the pattern itself.
  const auto zoned = times::read("2026-12-15 10:00:00 +0000", "yyyy-MM-dd HH:mm:ss ZZZ");
  ASSERT_TRUE(zoned);
  // 10:00 at +0000 is 05:00 in New York, five hours behind in December.
  EXPECT_EQ(times::write(*zoned, "HH:mm"), "05:00");
}

TEST(ScheduleRecordTimes, DayDigits) {
  using Days = std::vector<std::int64_t>;
  // Each digit d becomes d - 1, so days count from 0: "135" gives 0, 2, 4.
  EXPECT_EQ(times::daysFromServerText("135"), (Days{0, 2, 4}));
  EXPECT_EQ(times::daysFromServerText("1234567"), (Days{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(times::daysFromServerText(""), Days{});
  // Parentheses matter here: Days(9, -1) is nine copies of -1, one for each letter of "Immediate",
  // while braces would make the two values 9 and -1.
  EXPECT_EQ(times::daysFromServerText("Immediate"), Days(9, -1));
  // A character that is no digit keeps its place as -1, and 9 becomes 8: the result is not limited
  // to the seven days of a week.
  EXPECT_EQ(times::daysFromServerText("1x9"), (Days{0, -1, 8}));
}

}  // namespace
}  // namespace tarsel::test
