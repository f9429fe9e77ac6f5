/*
 * Formats times as the texts stored in database rows and the detail plist; the two strftime forms
 * use the local time zone.
 */
#include "daemon/local_database/ldb/LDBDates.h"

#include "daemon/database/backup/BackupValueForms.h"

namespace tarsel::ldbdates {

namespace {
std::string local(std::time_t t, const char* pattern) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // Ample for both patterns: "03/05/2024 21:07:03" takes 19 characters plus the terminator.
  char text[48];
  std::strftime(text, sizeof text, pattern, &tm);
  return text;
}
}  // namespace

std::string describe(std::time_t t) { return dbforms::defaultDateText(std::chrono::system_clock::from_time_t(t)); }
std::string describeNow(Clock& clock) { return dbforms::defaultDateText(clock.now()); }
std::string driveDate(std::time_t t) { return local(t, "%m/%d/%Y %H:%M:%S"); }
std::string loginDate(Clock& clock) {
  return local(std::chrono::system_clock::to_time_t(clock.now()), "%Y/%m/%d %H:%M:%S");
}

}  // namespace tarsel::ldbdates
