/*
 * Turns a job's kind into the member names of its settings, edits the two settings files and
 * checks what the user typed. Each update refuses an empty path, reads the whole dictionary, hands
 * it to the caller's edit and writes it back; only the cut-off update holds a lock meanwhile. The
 * other functions work on text and dates alone and touch no file.
 */
#include "monitor/core/schedule/ScheduleSettingsFiles.h"

#include <ctime>
#include <regex>

#include "foundation/files/FileLock.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/schedule/LocalDates.h"

namespace tarsel::monitor {

std::optional<NotificationMembers> ScheduleSettingsFiles::notificationMembers(const TarselScheduleItem* job,
                                                                              bool writing) {
  // The online, local and network sets share desktopNotfnState and startMissedJobState, so
  // changing either switch for one backup type changes it for the other two. A restore job has
  // five names of its own.
  static constexpr NotificationMembers kOnline{"emailEnableState", "emailIDs", "notifyMe", "desktopNotfnState",
                                               "startMissedJobState"};
  static constexpr NotificationMembers kLocal{"emailEnableStateOfLocal", "emailIDsOfLocal", "notifyMeOfLocal",
                                              "desktopNotfnState", "startMissedJobState"};
  static constexpr NotificationMembers kNetwork{"emailEnableStateOfNetworkDrive", "emailIDsOfNetworkDrive",
                                                "notifyMeOfNetworkDrive", "desktopNotfnState", "startMissedJobState"};
  static constexpr NotificationMembers kRestore{"emailEnableStateOfRestore", "emailIDsOfRestore", "notifyMeOfRestore",
                                                "desktopNotfnStateOfRestore", "restoreStartMissedJobState"};
  if (!job) return kOnline;
  if (job->scheduleType == 1) return kRestore;
  if (job->scheduleType != 0) return std::nullopt;
  switch (job->backupType) {
    case 0: return kOnline;
    case 1: return kLocal;
    case 2: return kNetwork;
    default: return writing ? std::optional<NotificationMembers>(kLocal) : std::nullopt;
  }
}

std::optional<CutoffMembers> ScheduleSettingsFiles::cutoffMembers(int backupType) {
  switch (backupType) {
    case 0: return CutoffMembers{"EnableCutoffTimeKey", "CutoffTimeKey"};
    case 1: return CutoffMembers{"LocalEnableCutoffTimeKey", "LocalCutoffTimeKey"};
    case 2: return CutoffMembers{"NetworkDriveEnableCutoffTimeKey", "NetworkDriveCutoffTimeKey"};
    default: return std::nullopt;
  }
}

std::optional<Value> ScheduleSettingsFiles::read(const std::string& path) { return readDictionaryAt(path); }

Status ScheduleSettingsFiles::updateNotificationDetails(const std::string& path,
                                                        const std::function<void(Value&)>& edit) {
  if (path.empty()) return Status::error("no notification details path");
  Value details = read(path).value_or(Value::makeDictionary());
  edit(details);
  return writePlistFile(path, details, PlistFormat::Xml, 0644);
}

Status ScheduleSettingsFiles::updateCutoffDetails(const std::string& path, Clock& clock, Clock::Duration lockWait,
                                                  const std::function<void(Value&)>& edit) {
  if (path.empty()) return Status::error("no cut-off details path");
  // The lock comes before the read and stays in this local until the function returns, so no other
  // holder of it can write between the read and the write. If it is not obtained, edit is never
  // called.
  auto lock = FileLock::lockWithTimeout(path, clock, lockWait);
  if (!lock) return lock.status();
  Value details = read(path).value_or(Value::makeDictionary());
  edit(details);
  return writePlistFile(path, details, PlistFormat::Xml, 0600);
}

bool isValidEmail(std::string_view text) {
  static const std::regex kPattern("^[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z0-9]{2,64}$",
                                   std::regex::icase | std::regex::ECMAScript);
  // The whole text: a line break must not let a second line pass for it.
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  return std::regex_match(text.begin(), text.end(), kPattern);
}

std::string removeStartSpaceFrom(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f'))
    ++i;
  return std::string(text.substr(i));
}

AddressListCheck checkAddressList(std::string_view text) {
  AddressListCheck out;
  out.text = std::string(text);
  for (char& c : out.text)
    if (c == ';') c = ',';
  out.valid = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = out.text.find(',', start);
    const std::string piece = out.text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!isValidEmail(removeStartSpaceFrom(piece))) {
      out.valid = false;
      break;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string notifyMeToolTip(std::optional<std::int64_t> failurePercent, bool emailOn) {
  // Tests whether a percentage is present, not its value: 0 still gives the full text.
  if (!failurePercent || !emailOn) return "";
  return "On selecting this option, Tarsel will notify your backup as 'Failure' if the number of files failed for "
         "backup is more than  " +
         std::to_string(*failurePercent) + "% of the total files backed up.";
}

std::string cutoffConfirmationText(Clock::WallTime at, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  localtime_r(&secs, &parts);
  char text[64];
  // strftime returns 0 when the result does not fit the 64 bytes, and the buffer's content is then
  // undefined. Building the string from n characters gives empty text in that case.
  const std::size_t n = std::strftime(text, sizeof text, format, &parts);
  return fillPlaceholders(
      "You have set '%@' as the cut-off time for the scheduled backup operation. This may terminate the scheduled "
      "job before it completes.\n\n",
      {std::string(text, n)});
}

// The result may lie in the past: at 14:00 it is 05:00 of the same day, nine hours ago.
Clock::WallTime default5AMDate(Clock::WallTime now) {
  LocalDateParts p = localDateParts(now);
  p.hour = 5;
  p.minute = 0;
  p.second = 0;
  return makeLocalDate(p);
}

}  // namespace tarsel::monitor
