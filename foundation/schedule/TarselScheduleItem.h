#pragma once
// TarselScheduleItem: one scheduled job of the machine (a backup or a restore
// of one cloud account, owned by one local user), with its next run time, its
// repetition rule and the notification choices of the schedule editor. Every
// job of the machine lives in one schedule file (ScheduleFile) as a keyed
// archive: the array "Schedules" of objects of class "TarselScheduleItem".
// The daemon's scheduler and the monitor's schedule editor both read and
// write it with this class.
//
// Reading accepts any conforming keyed archive: members in any order, absent
// members as 0 / NO / no text, the weekday list as numbers or digit texts.
// The values come from a file that users can write: a reader checks names
// before it uses them as path components.
//
// A value type: copy freely; not thread-safe on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/ArchiveValue.h"

namespace tarsel {

class TarselScheduleItem {
 public:
  static constexpr std::string_view kArchiveClassName = "TarselScheduleItem";
  static constexpr std::string_view kRootKey = "Schedules";
  // About 285 years either side of 1970: inside the clock's nanosecond range.
  static constexpr double kMaxScheduleSeconds = 9.0e9;

  enum Frequency : std::int32_t {
    Immediate = 0,
    Hourly = 1,
    Daily = 2,
    OldWeekly = 3,
    Monthly = 4,
    SelectedDays = 5,
    OneTime = 6,
  };
  enum Status : std::int32_t { Waiting = 0, InProgress = 1, Cancelled = 2, Completed = 3 };

  // The defaults of a new item; its time is `now` in whole seconds.
  explicit TarselScheduleItem(Clock::WallTime now);

  // ---- fields (in declaration order)
  std::int32_t scheduleType = 0;  // 0 backup, 1 restore
  std::int32_t backupType = 0;    // 0 online, 1 local drive, 2 network drive, 3 other
  Clock::WallTime scheduleTime;   // whole seconds
  std::int32_t frequency = Daily;
  std::int32_t status = Waiting;
  std::int32_t modify = 0;
  std::string destination = "My Tarsel";
  std::string username = "None";  // "<account>: <local user>"
  std::string TarselUserName = "None";
  std::string userAtServer;
  std::string serverName;
  // Kept only so that an item is written back as it was read; the daemon never
  // uses it and writes it empty.
  std::string password;
  std::string processReferenceFile;
  std::string emailids;
  std::string quotaServerName;
  bool displayDesktopNotification = false;
  bool shouldStartMissedScheduleBackup = false;
  bool sendEmailNotification = false;
  bool isUseSSL = false;
  bool isBackupNow = false;  // not archived, not copied
  std::int32_t scheduleTimeSettings = 0;
  std::vector<std::int64_t> selectedDaysForSchedule;  // 0 Sunday .. 6 Saturday
  bool sendLogExtract = false;
  bool notifyOnFailure = false;
  bool isAutoSyncEnabled = false;
  std::int64_t notifyMe = 0;
  std::string profileName = "None";
  bool scheduleBackupWillRestart = false;
  // Members of the archive that this class does not know (a newer writer's),
  // kept in their order so that a rewrite loses nothing.
  std::vector<ArchivedObject::Field> otherMembers;

  // ---- accessors with a rule of their own
  void setScheduleTime(Clock::WallTime t);  // drops fractions of a second
  void setSSL(std::string_view text) { isUseSSL = text == "YES"; }
  std::int32_t modified() const { return modify; }
  void setModified(std::int32_t m) { modify = m; }
  const std::string& quotaServername() const { return quotaServerName; }
  // The account: TarselUserName up to its first ": ".
  std::string accountName() const;

  // ---- archiving (27 members, then the other members as read)
  void encodeWithCoder(ArchivedObject& coder) const;
  // Fails for a time that is not finite or lies more than kMaxScheduleSeconds
  // from 1970 (beyond what the clock's ticks can hold).
  static Result<TarselScheduleItem> initWithCoder(const ArchivedObject& coder);

  // ---- copy and comparison (the schedule editor's)
  // A new item with every field of this one, except the day list, the time
  // setting and the run-now mark (defaults) and notifyMe (0).
  TarselScheduleItem copy() const;
  // Same kind, status, destination, names, e-mail addresses and notification
  // choices, and this item's time 0 to 60 seconds after the other's.
  bool isEqualToScheduleItem(const TarselScheduleItem& other) const;
  bool compareScheduleItems(const TarselScheduleItem& other) const { return status == other.status; }
  // Equal in every archived member (two reads of one stored item).
  bool hasSameArchivedMembers(const TarselScheduleItem& other) const;

  // ---- display texts
  std::optional<std::string> scheduleTypeString() const;  // "Backup", "Restore"
  std::optional<std::string> backupTypeString() const;    // "Online Backup", ...; none for others
  std::string frequencyString() const;
  std::string statusString() const;
  // Day names of a frequency-5 item joined by ","; "None" for an empty list;
  // the frequency text for other frequencies.
  std::string scheduledDays() const;
  std::string scheduleTimeString() const;  // "%m/%d/%Y %I:%M %p", local time
  // "MM/dd/yyyy HH:mm" for a 24-hour clock, else "MM/dd/yyyy hh:mm a".
  std::string scheduleTimeStringForNextSchedule(bool twentyFourHourClock) const;
};

}  // namespace tarsel
