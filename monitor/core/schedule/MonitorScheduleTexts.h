#pragma once
// MonitorScheduleTexts: how the schedule window words a job, over the shared
// schedule item (foundation/schedule). The daemon's traces word some of these
// differently ("Hourly " with a blank, "In progress", "NetworkDrive Backup");
// the window shows these.
//
// Also the window's own comparison of two jobs (the daemon's compares the
// profile too; the window does not) and the copy it keeps of the job opened
// for editing.
//
// Stateless; any thread.

#include <optional>
#include <string>

#include "foundation/schedule/TarselScheduleItem.h"

namespace tarsel::monitor {

struct MonitorScheduleTexts {
  // "-" for type 3 and for a restore of another kind; "Online Backup",
  // "Local Backup", "NetworkAndExternal Drive Backup"; none for other backups.
  static std::optional<std::string> backupTypeString(const TarselScheduleItem& item);
  // "Immediate", "Hourly", "Daily", "Weekdays", "Monthly", the day names of a
  // selected-days job, "None" for any other frequency.
  static std::string frequencyString(const TarselScheduleItem& item);
  // "", "Inprogress", "Canceled", "Completed", else "InvalidStatus".
  static std::string statusString(const TarselScheduleItem& item);
  // Day names of a selected-days job joined by "," (numbers outside 0..6
  // skipped), "None" for an empty list; the frequency text otherwise.
  static std::string scheduledDays(const TarselScheduleItem& item);
  // "MM/dd/yyyy HH:mm" on a 24-hour clock, else "MM/dd/yyyy hh:mm AM".
  static std::string scheduleTimeString(const TarselScheduleItem& item, bool twentyFourHourClock);

  // Same kind, status, destination, user name, e-mail addresses and
  // notification choices, and `self`'s time 0 to 60 seconds after `other`'s
  // (not symmetric). The profile is not compared.
  static bool isEqualToScheduleItem(const TarselScheduleItem& self, const TarselScheduleItem& other);
  // The job as remembered for editing: every member but the day list, the
  // time setting, notifyMe and the run-now mark.
  static TarselScheduleItem copyForEditing(const TarselScheduleItem& item) { return item.copy(); }
};

}  // namespace tarsel::monitor
