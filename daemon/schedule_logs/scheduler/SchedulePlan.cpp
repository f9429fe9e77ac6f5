/*
 * Walks the items once in file order and gives each a step, ending at the first that is due.
 * Before the walk it looks for a usable waiting Immediate item, because that turns every timed
 * item into a Skip.
 */
#include "daemon/schedule_logs/scheduler/SchedulePlan.h"

#include <algorithm>

#include "daemon/schedule_logs/scheduler/ScheduleTimes.h"

namespace tarsel {

SchedulePlan SchedulePlan::next(const std::vector<TarselScheduleItem>& items, Clock::WallTime now,
                                const ScheduleSettings& settings) {
  // A settings function that is not set answers yes here, but no for startMissedJobs.
  const auto usable = [&](const TarselScheduleItem& item) { return !settings.usable || settings.usable(item); };
  // A waiting Immediate item ("back up now") goes before every timed one.
  const bool immediate = std::any_of(items.begin(), items.end(), [&](const TarselScheduleItem& i) {
    return i.frequency == TarselScheduleItem::Immediate && usable(i);
  });
  SchedulePlan plan;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TarselScheduleItem& item = items[i];
    ScheduleStep step;
    step.index = i;
    if ((immediate && item.frequency != TarselScheduleItem::Immediate) || !usable(item)) {
      plan.steps.push_back(step);
      continue;
    }
    step.inStartWindow = schedule_times::isInStartWindow(item.scheduleTime, now);
    step.missed = settings.startMissedJobs && settings.startMissedJobs(item);
    const bool passed = item.scheduleTime < now;
    // Only a Waiting item can start. One whose time passed while in another status gets a new time
    // below.
    const bool due = item.status == TarselScheduleItem::Waiting &&
                     (item.scheduleBackupWillRestart || step.inStartWindow || (step.missed && passed));
    if (due) {
      step.action = ScheduleStep::Action::Start;
      plan.steps.push_back(step);
      break;
    }
    if (passed) {
      // No next time means Retire, which missedScheduleTime answers for Immediate items.
      step.time = schedule_times::missedScheduleTime(item, now);
      step.action = step.time ? ScheduleStep::Action::Retime : ScheduleStep::Action::Retire;
    } else {
      step.action = ScheduleStep::Action::Wait;
    }
    plan.steps.push_back(step);
  }
  return plan;
}

}  // namespace tarsel
