// The scheduler pass's decision, items and "now" in, one step per item out.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <set>

#include "daemon/schedule_logs/scheduler/SchedulePlan.h"

namespace tarsel {
namespace {

using Action = ScheduleStep::Action;
using WallTime = Clock::WallTime;
using std::chrono::hours;
using std::chrono::minutes;

// Pins the zone to UTC for each test, because the expected times are fixed offsets from kNow: 19
// hours after Tuesday 15:00 is Wednesday 10:00, a time of day that shifts with the machine's zone.
class SchedulePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer getenv returned. An
    // unset TZ leaves old_ empty.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // An empty old_ means TZ was not set before, so it is removed rather than set to an empty
    // string. The tzset after it makes the C library take up the restored zone.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> old_;
};

// Tuesday 5 March 2024, 15:00 UTC.
const WallTime kNow = std::chrono::system_clock::from_time_t(1709650800);

// The cases fill this by position, so the order of the fields matters; the defaults describe a
// waiting item with no restart pending.
struct Item {
  std::int32_t frequency;
  WallTime time;
  std::int32_t status = TarselScheduleItem::Waiting;
  bool restart = false;
};

TarselScheduleItem make(const Item& i) {
  TarselScheduleItem item(i.time);
  item.frequency = i.frequency;
  item.status = i.status;
  item.scheduleBackupWillRestart = i.restart;
  return item;
}

// Builds an expected step. For a Skip the time, window and missed arguments are ignored and the
// fields keep ScheduleStep's own defaults.
ScheduleStep step(Action action, std::size_t index, std::optional<WallTime> time = std::nullopt, bool window = false,
                  bool missed = false) {
  ScheduleStep s;
  s.action = action;
  s.index = index;
  if (action != Action::Skip) {
    s.time = time;
    s.inStartWindow = window;
    s.missed = missed;
  }
  return s;
}

TEST_F(SchedulePlanTest, EachItemIsStartedWaitedRetimedRetiredOrSkipped) {
  using F = TarselScheduleItem::Frequency;
  // Tuesday 15:00 plus 19 hours is Wednesday 10:00. The items at kNow minus 53 hours were due on
  // Sunday 3 March at 10:00, so a daily re-timing lands here.
  const WallTime tomorrowAtTen = kNow + hours(19);
  struct Case {
    const char* what;
    std::vector<Item> items;
    // Both sets hold positions in items, not item values.
    std::set<std::size_t> unusable, wantsMissed;
    // May be shorter than items: a Start ends the pass, so three items with the second one due
    // give two steps.
    std::vector<ScheduleStep> steps;
  };
  const Case cases[] = {
      {"a daily item in its start window starts", {{F::Daily, kNow - minutes(30)}}, {}, {},
       {step(Action::Start, 0, std::nullopt, true)}},
      {"an item whose time lies ahead waits", {{F::Daily, kNow + hours(2)}}, {}, {}, {step(Action::Wait, 0)}},
      {"a daily item two days behind is re-timed to its next time of day", {{F::Daily, kNow - hours(53)}}, {}, {},
       {step(Action::Retime, 0, tomorrowAtTen)}},
      {"the same item starts when its user wants missed jobs started", {{F::Daily, kNow - hours(53)}}, {}, {0},
       {step(Action::Start, 0, std::nullopt, false, true)}},
      {"a missed-job wish does not start an item whose time lies ahead", {{F::Daily, kNow + hours(2)}}, {}, {0},
       {step(Action::Wait, 0, std::nullopt, false, true)}},
      {"a one-time item behind keeps its time", {{F::OneTime, kNow - hours(3)}}, {}, {},
       {step(Action::Retime, 0, kNow - hours(3))}},
      {"an Immediate item behind its window is retired", {{F::Immediate, kNow - hours(3)}}, {}, {},
       {step(Action::Retire, 0)}},
      {"a running item in its window is not started again",
       {{F::Daily, kNow - minutes(10), TarselScheduleItem::InProgress}}, {}, {},
       {step(Action::Retime, 0, kNow + hours(24) - minutes(10), true)}},
      {"an item to be restarted starts before its time", {{F::Daily, kNow + hours(2), TarselScheduleItem::Waiting, true}},
       {}, {}, {step(Action::Start, 0)}},
      {"the first due item ends the pass",
       {{F::Daily, kNow + hours(2)}, {F::Daily, kNow - minutes(1)}, {F::Daily, kNow - minutes(2)}}, {}, {},
       {step(Action::Wait, 0), step(Action::Start, 1, std::nullopt, true)}},
      {"a waiting Immediate item puts the timed ones aside",
       {{F::Daily, kNow - minutes(1)}, {F::Immediate, kNow - minutes(1)}}, {}, {},
       {step(Action::Skip, 0), step(Action::Start, 1, std::nullopt, true)}},
      {"an unusable item is skipped and the next one considered",
       {{F::Daily, kNow - minutes(1)}, {F::Daily, kNow - minutes(2)}}, {0}, {},
       {step(Action::Skip, 0), step(Action::Start, 1, std::nullopt, true)}},
      {"an unusable Immediate item does not put the others aside",
       {{F::Immediate, kNow - minutes(1)}, {F::Daily, kNow - minutes(2)}}, {0}, {},
       {step(Action::Skip, 0), step(Action::Start, 1, std::nullopt, true)}},
      {"nothing to do", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<TarselScheduleItem> items;
    for (const auto& i : c.items) items.push_back(make(i));
    // Finds an item's position by its address, as equal items could not be told apart by value. It
    // works only for references into this vector; anything else gives items.size(), which is in
    // neither set and so counts as usable with no missed-job wish.
    auto indexOf = [&](const TarselScheduleItem& item) {
      for (std::size_t i = 0; i < items.size(); ++i)
        if (&items[i] == &item) return i;
      return items.size();
    };
    ScheduleSettings settings;
    settings.usable = [&](const TarselScheduleItem& item) { return !c.unusable.count(indexOf(item)); };
    settings.startMissedJobs = [&](const TarselScheduleItem& item) { return c.wantsMissed.count(indexOf(item)) > 0; };
    const auto plan = SchedulePlan::next(items, kNow, settings);
    // Stops the test on a length mismatch, since the loop below indexes both lists by the expected
    // length.
    ASSERT_EQ(plan.steps.size(), c.steps.size()) << c.what;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& got = plan.steps[i];
      const auto& want = c.steps[i];
      EXPECT_EQ(got.action, want.action) << c.what << " step " << i;
      EXPECT_EQ(got.index, want.index) << c.what << " step " << i;
      // Compares optionals, so a step expected without a time fails if it carries one.
      EXPECT_EQ(got.time, want.time) << c.what << " step " << i;
      EXPECT_EQ(got.inStartWindow, want.inStartWindow) << c.what << " step " << i;
      EXPECT_EQ(got.missed, want.missed) << c.what << " step " << i;
    }
  }
}

}  // namespace
}  // namespace tarsel
