#pragma once
// The date texts of the local databases' rows. Pure functions; any thread.

#include <ctime>
#include <string>

#include "foundation/runtime/Clock.h"

namespace tarsel::ldbdates {

// The platform's description of a date, "2024-03-05 21:07:03 +0000" (the
// plain databases' FILE_LMD and backup time stamps).
std::string describe(std::time_t t);
std::string describeNow(Clock& clock);
// "MM/dd/yyyy HH:mm:ss" in local time (the drive databases' rows).
std::string driveDate(std::time_t t);
// "%Y/%m/%d %H:%M:%S" in local time ("Login Date" of the detail plist).
std::string loginDate(Clock& clock);

}  // namespace tarsel::ldbdates
