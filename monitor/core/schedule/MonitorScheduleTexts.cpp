/*
 * Turns a schedule item's numeric fields into the words the window shows and compares two items
 * while disregarding their profile. Day lists, times and the comparison itself are delegated to
 * the shared item.
 */
#include "monitor/core/schedule/MonitorScheduleTexts.h"

namespace tarsel::monitor {

std::optional<std::string> MonitorScheduleTexts::backupTypeString(const TarselScheduleItem& item) {
  switch (item.backupType) {
    case 3: return "-";
    case 0: return "Online Backup";
    case 1: return "Local Backup";
    default: break;
  }
  // Reached only for backup types other than 0, 1 and 3: a type 2 job with schedule type 1 reads
  // "-", while type 0 still reads "Online Backup".
  if (item.scheduleType == 1) return "-";
  if (item.backupType == 2) return "NetworkAndExternal Drive Backup";
  return std::nullopt;
}

std::string MonitorScheduleTexts::frequencyString(const TarselScheduleItem& item) {
  switch (item.frequency) {
    case 0: return "Immediate";
    case 1: return "Hourly";
    case 2: return "Daily";
    case 3: return "Weekdays";
    case 4: return "Monthly";
    case 5: return scheduledDays(item);
    default: return "None";
  }
}

std::string MonitorScheduleTexts::statusString(const TarselScheduleItem& item) {
  switch (item.status) {
    case 0: return "";
    case 1: return "Inprogress";
    case 2: return "Canceled";
    case 3: return "Completed";
    default: return "InvalidStatus";
  }
}

std::string MonitorScheduleTexts::scheduledDays(const TarselScheduleItem& item) {
  // frequencyString sends frequency 5 here, and other frequencies go back to it. SelectedDays must
  // therefore stay 5, or the two would call each other without end.
  if (item.frequency != TarselScheduleItem::SelectedDays) return frequencyString(item);
  // The shared item words the day list the same way.
  return item.scheduledDays();
}

std::string MonitorScheduleTexts::scheduleTimeString(const TarselScheduleItem& item, bool twentyFourHourClock) {
  return item.scheduleTimeStringForNextSchedule(twentyFourHourClock);
}

bool MonitorScheduleTexts::isEqualToScheduleItem(const TarselScheduleItem& self, const TarselScheduleItem& other) {
  // Works on a copy given self's profile name, so the shared comparison finds the profiles equal
  // and other stays unchanged.
  TarselScheduleItem sameProfile = other;
  sameProfile.profileName = self.profileName;
  return self.isEqualToScheduleItem(sameProfile);
}

}  // namespace tarsel::monitor
