// The schedule window's time rules over a VirtualClock in Europe/Berlin:
// local dates across daylight-saving changes, month ends and leap days, the
// daily, weekday, hourly and monthly rules, the next-job searches and the
// merge of Immediate jobs.
#include "monitor/core/schedule/ScheduleTimeRules.h"

#include <gtest/gtest.h>

#include "foundation/runtime/VirtualClock.h"
#include "tests/monitor/core/schedule/ScheduleFixtures.h"

namespace tarsel::monitor {
namespace {

using std::chrono::seconds;
using test::job;
using test::local;
using test::shown;

// Member order matters. The zone comes first because local dates are worked out in it, and it is
// destroyed last; the clock must exist before the rules that are built on it. The rules read that
// same clock later, so a call of at() changes their next answer.
struct BerlinTimeRules : ::testing::Test {
  test::ScopedTimeZone zone{"Europe/Berlin"};
  VirtualClock clock{VirtualClock::defaultStart()};
  ScheduleTimeRules rules{clock};
  void at(int y, int mo, int d, int h, int mi, int s = 0) { clock.setNow(local(y, mo, d, h, mi, s)); }
};

TEST_F(BerlinTimeRules, LocalDatesRollOverSkipGapsAndTakeTheFirstOfARepeatedHour) {
  // The expected text includes the offset, since the wall time alone cannot tell the two 02:30
  // instants of 26 October apart. Fields beyond their range carry upwards: 30 February 2024 is one
  // day past the 29th and becomes 1 March.
  struct Case {
    LocalDateParts parts;
    const char* expected;
  };
  const Case cases[] = {
      {{2025, 1, 31, 10, 60, 0}, "2025-01-31 11:00:00 +0100"},
      {{2025, 1, 32, 10, 0, 0}, "2025-02-01 10:00:00 +0100"},
      {{2024, 2, 30, 0, 0, 0}, "2024-03-01 00:00:00 +0100"},
      {{2025, 12, 31, 23, 59, 60}, "2026-01-01 00:00:00 +0100"},
      {{2025, 3, 30, 2, 30, 0}, "2025-03-30 03:30:00 +0200"},   // skipped: forward by the gap
      {{2025, 3, 30, 2, 0, 0}, "2025-03-30 03:00:00 +0200"},
      {{2025, 10, 26, 2, 30, 0}, "2025-10-26 02:30:00 +0200"},  // repeated: the first instant
      {{2025, 10, 26, 3, 0, 0}, "2025-10-26 03:00:00 +0100"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(makeLocalDate(c.parts)), c.expected) << c.expected;
}

TEST_F(BerlinTimeRules, CalendarDaysKeepTheWallTimeAndMonthsClamp) {
  EXPECT_EQ(shown(addCalendarDays(local(2025, 3, 29, 10, 0), 1)), "2025-03-30 10:00:00 +0200");
  // The night of 30 March loses an hour, so the same wall time on the next day is 23 hours away.
  // Adding 24 hours would give 11:00.
  EXPECT_EQ(addCalendarDays(local(2025, 3, 29, 10, 0), 1) - local(2025, 3, 29, 10, 0), std::chrono::hours(23));
  EXPECT_EQ(shown(addCalendarDays(local(2025, 10, 25, 10, 0), 1)), "2025-10-26 10:00:00 +0100");
  // A day that the target month lacks becomes that month's last day, also when going backwards.
  // The clamp leaves no memory: 31 January goes to 28 February, and a further month from there
  // gives 28 March, not the 31st.
  struct Month {
    WallTime from;
    long months;
    const char* expected;
  };
  const Month months[] = {
      {local(2025, 1, 31, 8, 0), 1, "2025-02-28 08:00:00 +0100"},
      {local(2024, 1, 31, 8, 0), 1, "2024-02-29 08:00:00 +0100"},
      {local(2024, 2, 29, 8, 0), 12, "2025-02-28 08:00:00 +0100"},
      {local(2025, 3, 31, 2, 30), -1, "2025-02-28 02:30:00 +0100"},
      {local(2025, 2, 28, 2, 30), 1, "2025-03-28 02:30:00 +0100"},
      {local(2025, 12, 15, 8, 0), 1, "2026-01-15 08:00:00 +0100"},
  };
  for (const auto& m : months) EXPECT_EQ(shown(addCalendarMonths(m.from, m.months)), m.expected);
  // Days are counted by wall time, not in blocks of 24 hours: 09:59 is one minute short of a day,
  // while 10:00 completes it although just 23 hours have passed.
  EXPECT_EQ(wholeDaysBetween(local(2025, 3, 29, 10, 0), local(2025, 3, 30, 9, 59)), 0);
  EXPECT_EQ(wholeDaysBetween(local(2025, 3, 29, 10, 0), local(2025, 3, 30, 10, 0)), 1);
  EXPECT_EQ(wholeDaysBetween(local(2025, 3, 30, 10, 0), local(2025, 3, 29, 10, 0)), -1);
  // The distance is minus one and a half minutes; rounding down would give -2.
  EXPECT_EQ(wholeMinutesBetween(local(2025, 1, 1, 10, 0), local(2025, 1, 1, 9, 58, 30)), -1) << "toward zero";
}

// The picker supplies the time of day alone, which is why its date lies in 2020. A start less than
// a minute ago still counts as today: at 10:00:30 the answer is 10:00 today, at 10:01:00 it is
// tomorrow. A time in the skipped hour, 02:30 on 30 March, moves to 03:30.
TEST_F(BerlinTimeRules, DailyStartFromThePicker) {
  struct Case {
    WallTime now;
    WallTime picker;
    const char* expected;
  };
  const Case cases[] = {
      {local(2025, 1, 31, 10, 0, 30), local(2020, 5, 5, 10, 0, 0), "2025-01-31 10:00:00 +0100"},
      {local(2025, 1, 31, 10, 1, 0), local(2020, 5, 5, 10, 0, 0), "2025-02-01 10:00:00 +0100"},
      {local(2025, 1, 31, 9, 0, 0), local(2020, 5, 5, 10, 0, 0), "2025-01-31 10:00:00 +0100"},
      {local(2025, 3, 29, 11, 0, 0), local(2020, 5, 5, 10, 0, 0), "2025-03-30 10:00:00 +0200"},
      {local(2025, 3, 30, 1, 0, 0), local(2020, 5, 5, 2, 30, 0), "2025-03-30 03:30:00 +0200"},
      {local(2024, 2, 29, 23, 30, 0), local(2020, 5, 5, 8, 0, 0), "2024-03-01 08:00:00 +0100"},
  };
  for (const auto& c : cases) {
    clock.setNow(c.now);
    EXPECT_EQ(shown(rules.nextscheduleDateForDailySchedule(c.picker)), c.expected) << shown(c.now);
  }
}

// The two rules part at exactly one minute. At 10:01:00 the gap test already says no, yet the
// hourly start is still the picker's time. One second later the start becomes an hour from now,
// 11:01:01, seconds included, and not the picker's next full hour.
TEST_F(BerlinTimeRules, HourlyStartAndTheOneMinuteGap) {
  const WallTime picker = local(2025, 1, 31, 10, 0, 0);
  at(2025, 1, 31, 10, 0, 59);
  EXPECT_EQ(rules.nextscheduleDateForHourlySchedule(picker), picker);
  EXPECT_TRUE(rules.oneMinuteGapWithTheCurrentTime(picker));
  at(2025, 1, 31, 10, 1, 0);
  EXPECT_FALSE(rules.oneMinuteGapWithTheCurrentTime(picker)) << "exactly a minute: no gap";
  EXPECT_EQ(rules.nextscheduleDateForHourlySchedule(picker), picker) << "not later than the picker plus a minute";
  at(2025, 1, 31, 10, 1, 1);
  EXPECT_EQ(shown(rules.nextscheduleDateForHourlySchedule(picker)), "2025-01-31 11:01:01 +0100");
}

// Unlike the picker rules, this one gives no minute of grace: one second past 10:00:00 moves a
// daily job to tomorrow. The stored date does not steer the result. The weekly job was stored on a
// Monday but is next due on Friday 7 February, a week from today, and the monthly one moves on
// from today, 31 January, to 28 February. Hourly jobs keep their minute and second. An Immediate
// job gets today's date at its stored time, even when that has passed.
TEST_F(BerlinTimeRules, NextRunByFrequency) {
  struct Case {
    int frequency;
    WallTime stored;
    WallTime now;
    const char* expected;
  };
  const Case cases[] = {
      {TarselScheduleItem::Daily, local(2025, 1, 20, 10, 0), local(2025, 1, 31, 10, 0, 1), "2025-02-01 10:00:00 +0100"},
      {TarselScheduleItem::Daily, local(2025, 1, 20, 10, 0), local(2025, 1, 31, 10, 0, 0), "2025-01-31 10:00:00 +0100"},
      {TarselScheduleItem::Daily, local(2025, 1, 20, 10, 0), local(2025, 3, 29, 22, 0), "2025-03-30 10:00:00 +0200"},
      {TarselScheduleItem::OldWeekly, local(2025, 1, 20, 10, 0), local(2025, 1, 31, 11, 0), "2025-02-07 10:00:00 +0100"},
      {TarselScheduleItem::Monthly, local(2024, 12, 2, 8, 0), local(2025, 1, 31, 9, 0), "2025-02-28 08:00:00 +0100"},
      {TarselScheduleItem::Monthly, local(2024, 12, 2, 8, 0), local(2024, 2, 29, 9, 0), "2024-03-29 08:00:00 +0100"},
      {TarselScheduleItem::Monthly, local(2024, 12, 2, 8, 0), local(2025, 1, 31, 7, 0), "2025-01-31 08:00:00 +0100"},
      {TarselScheduleItem::Hourly, local(2024, 12, 2, 8, 15, 20), local(2025, 1, 31, 10, 30), "2025-01-31 11:15:20 +0100"},
      {TarselScheduleItem::Hourly, local(2024, 12, 2, 8, 45, 0), local(2025, 1, 31, 10, 30), "2025-01-31 10:45:00 +0100"},
      {TarselScheduleItem::Immediate, local(2024, 12, 2, 8, 0), local(2025, 1, 31, 10, 30), "2025-01-31 08:00:00 +0100"},
  };
  for (const auto& c : cases) {
    // The clock has to be set before the rule is asked, as the next run is worked out from the
    // present moment.
    clock.setNow(c.now);
    EXPECT_EQ(shown(rules.nextTransferDate(job("a: u", c.stored, c.frequency))), c.expected)
        << c.frequency << " at " << shown(c.now);
  }
}

TEST_F(BerlinTimeRules, WeekdayRules) {
  // Monday 3 March 2025; the job runs Monday and Wednesday at 09:00.
  TarselScheduleItem monWed = job("a: u", local(2025, 3, 3, 9, 0), TarselScheduleItem::SelectedDays);
  // Days are numbered from Sunday as 0, so 1 and 3 are Monday and Wednesday.
  monWed.selectedDaysForSchedule = {1, 3};
  const WallTime picker = local(2019, 1, 1, 9, 0);
  // Forty seconds after the start today still counts, both with the time taken from the picker and
  // with the job's own. Two minutes after it, the search moves on to Wednesday.
  at(2025, 3, 3, 9, 0, 40);
  EXPECT_TRUE(rules.currentDayIndexExsistsInTheSelectedArray(monWed));
  EXPECT_EQ(shown(rules.nextScheduleTransferDate(monWed, picker)), "2025-03-03 09:00:00 +0100");
  EXPECT_EQ(shown(rules.nextScheduleDateForSelectedDays(monWed)), "2025-03-03 09:00:00 +0100");
  at(2025, 3, 3, 9, 2, 0);
  EXPECT_EQ(shown(rules.nextScheduleTransferDate(monWed, picker)), "2025-03-05 09:00:00 +0100");
  EXPECT_EQ(shown(rules.nextTransferDate(monWed)), "2025-03-05 09:00:00 +0100");
  EXPECT_EQ(shown(rules.nextScheduleDateFromTheSelectedDaysArray(monWed)), "2025-03-05 09:00:00 +0100");

  // No day, or only days outside 0..6: seven days on at the job's time.
  for (std::vector<std::int64_t> days : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{7, -1}}) {
    // Numbers outside the week are ignored, not wrapped round. Wrapped, 7 would mean Sunday 9
    // March and -1 Saturday 8 March, both earlier than the expected 10 March.
    TarselScheduleItem none = monWed;
    none.selectedDaysForSchedule = days;
    EXPECT_FALSE(rules.currentDayIndexExsistsInTheSelectedArray(none));
    EXPECT_EQ(shown(rules.nextScheduleDateForSelectedDays(none)), "2025-03-10 09:00:00 +0100");
  }

  // A Sunday job across the change to summer time keeps its wall time.
  TarselScheduleItem sunday = job("a: u", local(2025, 3, 23, 10, 0), TarselScheduleItem::SelectedDays);
  sunday.selectedDaysForSchedule = {0};
  // Saturday noon, with the clocks changing that night. Adding seven times 24 hours to the stored
  // start of 23 March would end at 11:00 instead of 10:00.
  at(2025, 3, 29, 12, 0);
  EXPECT_EQ(shown(rules.nextTransferDate(sunday)), "2025-03-30 10:00:00 +0200");
  EXPECT_EQ(shown(rules.nextScheduleDateFromTheSelectedDaysArray(sunday)), "2025-03-30 10:00:00 +0200");

  // The stored time on a later day and still ahead: the search starts there,
  // today skipped although selected.
  TarselScheduleItem later = job("a: u", local(2025, 3, 5, 11, 0), TarselScheduleItem::SelectedDays);
  later.selectedDaysForSchedule = {1, 3};
  // A search from today would find Monday 3 March at 11:00, which is still ahead. The stored
  // Wednesday is itself a candidate, so the answer is that very day.
  at(2025, 3, 3, 8, 0);
  EXPECT_EQ(shown(rules.nextScheduleDateFromTheSelectedDaysArray(later)), "2025-03-05 11:00:00 +0100");
}

TEST_F(BerlinTimeRules, NextJobOfAnAccountAndOfTheMachine) {
  // The result is an index into this list. The 08:00 and 07:00 jobs are earlier than the expected
  // 09:00 one, but one differs in account and the other in computer user, and both parts must
  // match.
  std::vector<TarselScheduleItem> items = {
      job("a@x.com: alice", local(2025, 1, 31, 10, 0)), job("a@x.com: alice", local(2025, 1, 31, 9, 0)),
      job("a@x.com: alice", local(2025, 1, 31, 11, 0)), job("b@x.com: alice", local(2025, 1, 31, 8, 0)),
      job("a@x.com: bob", local(2025, 1, 31, 7, 0))};
  EXPECT_EQ(ScheduleTimeRules::getNextScheduleForUser(items, "a@x.com", "alice"), 1u);
  items[2].scheduleTime = items[1].scheduleTime;
  EXPECT_EQ(ScheduleTimeRules::getNextScheduleForUser(items, "a@x.com", "alice"), 2u) << "equal times: the later entry";
  EXPECT_EQ(ScheduleTimeRules::getNextScheduleForUser(items, "c@x.com", "alice"), std::nullopt);

  at(2025, 1, 31, 12, 0);
  std::vector<TarselScheduleItem> machine = {
      job("a: u", local(2025, 1, 31, 11, 55), TarselScheduleItem::Immediate),
      job("a: u", local(2025, 1, 31, 12, 5)),
      job("b: u", local(2025, 1, 31, 11, 55)),
  };
  // Immediate jobs take no part in finding the target difference but can match it afterwards. Here
  // the other jobs give five minutes overdue, and the Immediate job at index 0 happens to have the
  // same difference. Moved to 11:50 it no longer matches, and index 2 is found. With Immediate
  // jobs alone there is no target, hence no result.
  EXPECT_EQ(rules.nextScheduledItem(machine), 0u) << "the first with the target difference, Immediate or not";
  machine[0].scheduleTime = local(2025, 1, 31, 11, 50);
  EXPECT_EQ(rules.nextScheduledItem(machine), 2u) << "five minutes overdue before five minutes ahead";
  EXPECT_EQ(rules.nextScheduledItem({machine[0]}), std::nullopt) << "only Immediate jobs";
}

// The ranges are checked instead of a fixed time. One second before a full hour is a demanding
// moment: at 23:59:59 the whole evening is over, so the start must fall on a later day. The limit
// of 48 hours leaves room for any time tomorrow, even from 00:59:59.
TEST_F(BerlinTimeRules, RecommendedStartIsAnEveningTimeNotInThePast) {
  for (int day = 1; day <= 28; day += 3) {
    for (int hour : {0, 9, 18, 22, 23}) {
      at(2025, 2, day, hour, 59, 59);
      const WallTime r = rules.recommendedCalendarDateForSchedule();
      const LocalDateParts p = localDateParts(r);
      EXPECT_GE(p.hour, 18);
      EXPECT_LE(p.hour, 23);
      EXPECT_GE(p.minute, 1);
      EXPECT_LE(p.minute, 59);
      EXPECT_EQ(p.second, 0);
      EXPECT_GE(r, clock.now());
      EXPECT_LT(r - clock.now(), std::chrono::hours(48));
    }
  }
  at(2025, 2, 3, 12, 0);
  // The clock stands still between the two calls, so equal answers show that the time is not drawn
  // afresh on each call.
  EXPECT_EQ(rules.recommendedCalendarDateForSchedule(), rules.recommendedCalendarDateForSchedule())
      << "the same minute gives the same time";
}

// The merge is static and needs no clock, so this test does without the fixture and sets the zone
// itself, before the first local date is made.
TEST(ScheduleTimeRulesMerge, ImmediateJobsOfOneAccountBecomeOneAtTheLatestTime) {
  test::ScopedTimeZone berlin("Europe/Berlin");
  const auto immediate = [](const char* user, int hour) {
    return job(user, local(2025, 1, 31, hour, 0), TarselScheduleItem::Immediate);
  };
  // The three Immediate jobs of "a: u" at 10, 12 and 11 o'clock become one, leaving three entries
  // of five. The daily job and the job of "b: u" keep their order, and the merged job goes to the
  // end with the members of the first and the latest time, 12:00.
  std::vector<TarselScheduleItem> items = {immediate("a: u", 10), job("a: u", local(2025, 1, 31, 9, 0)),
                                           immediate("a: u", 12), immediate("b: u", 13), immediate("a: u", 11)};
  items[0].emailids = "first";
  // The job passed in selects the account and is not added to the list: its own time, 01:00,
  // appears nowhere in the result.
  ASSERT_TRUE(ScheduleTimeRules::mergeImmediateJobs(items, immediate("a: u", 1)));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].frequency, TarselScheduleItem::Daily);
  EXPECT_EQ(items[1].username, "b: u");
  EXPECT_EQ(items[2].emailids, "first");
  EXPECT_EQ(shown(items[2].scheduleTime), "2025-01-31 12:00:00 +0100");

  std::vector<TarselScheduleItem> running = {immediate("a: u", 10), immediate("a: u", 12)};
  // One running job among them blocks the whole merge. The copy taken next lets the test show that
  // the running entry is left as it was.
  running[1].status = TarselScheduleItem::InProgress;
  const auto before = running;
  EXPECT_FALSE(ScheduleTimeRules::mergeImmediateJobs(running, immediate("a: u", 1)));
  EXPECT_TRUE(running[1].hasSameArchivedMembers(before[1]));
  EXPECT_FALSE(ScheduleTimeRules::mergeImmediateJobs(running, job("a: u", local(2025, 1, 31, 1, 0))))
      << "a job that is not Immediate merges nothing";
  std::vector<TarselScheduleItem> none = {job("a: u", local(2025, 1, 31, 9, 0))};
  EXPECT_FALSE(ScheduleTimeRules::mergeImmediateJobs(none, immediate("a: u", 1)));
}

}  // namespace
}  // namespace tarsel::monitor
