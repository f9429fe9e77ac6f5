#pragma once
// ScheduleSettingsArea: what the schedule window's settings area shows below
// its job table: the state of every control (value, enabled, shown, title,
// tool tip) and the four lock icons. The scheduler controller decides it
// (filling it from the selected job or the account's defaults, applying the
// administrator's locks, reacting to the user's clicks); the window only
// draws it and hands the user's input back. The editor sheet's controls are
// ScheduleEditorSheet.
//
// A value type; the monitor's main thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"

namespace tarsel::monitor {

struct AreaControl {
  bool enabled = true;
  bool visible = true;
  bool on = false;  // switches and buttons with a state
  std::string title;
  std::string toolTip;
};

struct ScheduleSettingsArea {
  // Start time.
  AreaControl scheduleTimeField;
  std::optional<Clock::WallTime> scheduleTime;  // none: the field holds no date
  std::string startTimeLabel = "Backup start time:";
  // Daily switch and the weekday row (0 Sunday .. 6 Saturday).
  AreaControl dailyScheduleJobButton{true, true, false, "Daily schedule", ""};
  std::array<bool, 7> days{};
  bool dayMatrixEnabled = true;
  AreaControl startImmediateJobButton{true, true, false, "Start the backup immediately", ""};
  // Cut-off.
  AreaControl enableCutoffForScheduleJobPreferenceButton{true, true, false, "Stop the backup at", ""};
  AreaControl cutoffTime;
  std::optional<Clock::WallTime> cutoffTimeValue;
  // Notifications.
  AreaControl desktopNotificationButton{true, true, false, "Show desktop notifications", ""};
  AreaControl shouldStartMissedScheduleBackupButton{true, true, false, "Start missed scheduled backups", ""};
  AreaControl enableEmailIDNotificationForScheduleJobPreferenceButton{true, true, false, "Send e-mail notification",
                                                                      ""};
  AreaControl mUserEmailField;
  std::string emailText;
  AreaControl notifyMe;  // the choice; its cells are tagged 0 (always) and 1 (on failure)
  std::int64_t notifyMeTag = 0;
  AreaControl notifyToolTipBtn;
  std::string noteText;
  // Help buttons (their tool tips and whether they show).
  AreaControl cuttOffTimeHelpBtn;
  AreaControl backupStartTimeToolTipBtn;
  AreaControl dailyScheduleTooltipBtn;
  AreaControl daysTooltipBtn;
  // Lock icons.
  bool timeLock = false;
  bool frequencyLock = false;
  bool cutoffLock = false;
  bool emailLock = false;
};

}  // namespace tarsel::monitor
