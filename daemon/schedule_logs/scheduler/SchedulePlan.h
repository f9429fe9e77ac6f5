#pragma once
// SchedulePlan: what one pass of the scheduler does with the items it read,
// decided apart from the doing. Given the items in file order, "now" and what
// the pass knows of each item's user, next() says for each item in turn:
//
//  - Skip: the item cannot be considered (a name that is not one path
//    component, no local user with a home), or an Immediate item waits and
//    this one is not Immediate;
//  - Start: the item is due (waiting, and restarting, inside its start window,
//    or missed and its user wants missed jobs started); the pass starts it and
//    looks no further, so Start is always the last step;
//  - Retime: its time passed without a run; `time` is its next time (the same
//    time for an item that keeps it, such as a one-time item);
//  - Retire: its time passed and it has no next time (an Immediate item);
//  - Wait: its time lies ahead.
//
// Pure: the settings' functions answer from what the pass read; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "foundation/schedule/TarselScheduleItem.h"

namespace tarsel {

struct ScheduleSettings {
  // The item's names are usable and its local user has a home folder.
  std::function<bool(const TarselScheduleItem&)> usable;
  // The item's user wants a job whose time passed without a run started late.
  std::function<bool(const TarselScheduleItem&)> startMissedJobs;
};

struct ScheduleStep {
  enum class Action { Skip, Start, Retime, Retire, Wait };
  Action action = Action::Skip;
  std::size_t index = 0;  // into the items given to next()
  std::optional<Clock::WallTime> time;  // Retime: the item's next time
  // Start: why it is due (for the trace line).
  bool inStartWindow = false;
  bool missed = false;
  bool operator==(const ScheduleStep&) const = default;
};

class SchedulePlan {
 public:
  static SchedulePlan next(const std::vector<TarselScheduleItem>& items, Clock::WallTime now,
                           const ScheduleSettings& settings);

  // One step per item in file order, up to and including the first Start.
  std::vector<ScheduleStep> steps;
};

}  // namespace tarsel
