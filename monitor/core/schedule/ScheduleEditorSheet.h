#pragma once
// ScheduleEditorSheet: the edit sheet's controls: the record being edited and
// the time settings around it (four rows: daily or weekdays, hourly,
// immediate, monthly; the weekday picker; the day-of-month pop-up; the start
// time; cut-off, notification and e-mail switches). The scheduler controller
// decides every state; the sheet window draws it and hands input back.
//
// A value type; the monitor's main thread.

#include <array>
#include <cstdint>
#include <vector>

#include "foundation/schedule/TarselScheduleItem.h"
#include "monitor/core/schedule/ScheduleSettingsArea.h"

namespace tarsel::monitor {

struct ScheduleEditorSheet {
  // Row index of each time-setting cell tag: 0 -> 0, 1 -> 1, 2 -> 2, 4 -> 3.
  static int rowOfTag(int tag) { return tag == 4 ? 3 : tag; }
  static int tagOfRow(int row) { return row == 3 ? 4 : row; }

  bool open = false;
  TarselScheduleItem record{Clock::WallTime{}};  // the job as the sheet edits it
  std::array<bool, 4> rows{};
  std::string row0Title = "Daily Schedule";
  std::vector<std::int64_t> pickerDays;  // the weekday picker's selection, ascending
  bool pickerEnabled = true;
  AreaControl dayPopup{false, true, false, "", ""};
  int dayPopupDay = 1;  // the selected item's tag (day of month)
  AreaControl startTime;
  AreaControl cutoff{true, true, false, "Stop the backup at", ""};
  AreaControl cutoffTimeControl{false, true, false, "", ""};
  Clock::WallTime cutoffTime{};
  AreaControl desktopNotification{true, true, false, "Show desktop notifications", ""};
  AreaControl startMissed{true, true, false, "Start missed scheduled backups", ""};
  // The e-mail switch and addresses are the record's sendEmailNotification
  // and emailids; these carry only their enabled states.
  AreaControl emailNotification{true, true, false, "Send e-mail notification", ""};
  AreaControl emailField;
  AreaControl logExtract{true, true, false, "Attach the log extract", ""};
  AreaControl notifyOnFailure{true, true, false, "Notify on failure", ""};
  AreaControl notifyAlways{true, true, false, "Notify always", ""};

  bool rowOn(int tag) const { return rows[static_cast<std::size_t>(rowOfTag(tag))]; }
  void setRowOn(int tag, bool on) { rows[static_cast<std::size_t>(rowOfTag(tag))] = on; }
};

}  // namespace tarsel::monitor
