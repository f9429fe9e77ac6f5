#pragma once
// ScheduleSettingsFiles: the schedule window's settings that live beside the
// schedule file (foundation/schedule/ScheduleSettingsPaths), and the checks of
// what the user typed into them.
//
// Notification details (the user's own file, 0644): per kind of job, the
// e-mail switch (a number 0/1), the addresses (text) and the notify-me choice
// (a number), and the two switches the daemon obeys: desktop notification and
// start-missed-backup. Cut-off details (the user's state folder, 0600, under the file's
// FileLock): per backup type, the switch (a boolean) and the time (a date of
// which the time of day counts). Both are read whole and written back whole
// and atomically; members this window does not know stay as they are; a
// missing file reads as empty.
//
// Stateless; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"
#include "foundation/schedule/TarselScheduleItem.h"
#include "foundation/values/Value.h"

namespace tarsel::monitor {

// Member names of one kind of job in the notification details.
struct NotificationMembers {
  const char* emailSwitch;
  const char* addresses;
  const char* notifyMe;
  const char* desktopNotification;
  const char* startMissed;
};

// Member names of one backup type in the cut-off details.
struct CutoffMembers {
  const char* on;
  const char* time;
};

struct ScheduleSettingsFiles {
  // No job: the online-backup members. A restore job: the restore members; a
  // backup job: online (0), local (1), network drive (2); `writing` also files
  // a backup of any other type under local. Any other kind: none.
  static std::optional<NotificationMembers> notificationMembers(const TarselScheduleItem* job, bool writing);
  // Backup types 0, 1 and 2; none for any other.
  static std::optional<CutoffMembers> cutoffMembers(int backupType);

  // The dictionary at `path`; none when missing, unreadable or not a dictionary.
  static std::optional<Value> read(const std::string& path);
  // Reads (missing: empty), lets `edit` change the dictionary and writes it
  // back atomically: the user's own file, 0644.
  static Status updateNotificationDetails(const std::string& path, const std::function<void(Value&)>& edit);
  // The same for the cut-off details in the user's state folder: 0600, under the file's FileLock
  // (waiting at most `lockWait` of `clock`).
  static Status updateCutoffDetails(const std::string& path, Clock& clock, Clock::Duration lockWait,
                                    const std::function<void(Value&)>& edit);
};

// One address: the anchored, case-insensitive pattern
// ^[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z0-9]{2,64}$ matches the whole text.
bool isValidEmail(std::string_view text);
// The text without its leading white space.
std::string removeStartSpaceFrom(std::string_view text);
// The address field's check: every ";" becomes "," (the field keeps that
// text); the pieces between "," lose their leading white space and must each
// be one valid address (an empty field is one empty piece and fails).
struct AddressListCheck {
  std::string text;
  bool valid = false;
};
AddressListCheck checkAddressList(std::string_view text);

// The notify-me tool tip: the failure percentage of the application defaults
// when the e-mail switch is on, else "".
std::string notifyMeToolTip(std::optional<std::int64_t> failurePercent, bool emailOn);

// The question before a cut-off time is kept: the time of `at` in local time
// written by the strftime `format`.
std::string cutoffConfirmationText(Clock::WallTime at, const char* format);

// Today at 05:00:00 local time.
Clock::WallTime default5AMDate(Clock::WallTime now);

}  // namespace tarsel::monitor
