#pragma once
// NextTransferDate: the next run of a schedule item whose time of day or
// frequency a record from the web console has just changed. Only the hour,
// minute and second of the reference date count; the date comes from "now".
//
//   1 hourly    this hour at the reference minute and second, else one hour later
//   2 daily     today at the time, else tomorrow (same wall-clock time)
//   3 weekdays  today at the time, else seven days later
//   4 monthly   today at the time, else one calendar month later (a day the
//               next month lacks, such as the 31st, becomes its last day)
//   5 selected  the first selected weekday from today whose run time has not
//               passed (nextScheduleDateForSelectedDays)
//   other       today at the time, also when it has passed
//
// "Else" means: when the candidate is earlier than now; a candidate equal to
// now is kept. At most one period is added. The calendar is the scheduler's
// (schedule_times), in the local time zone.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/runtime/Clock.h"

namespace tarsel::remote {

Clock::WallTime nextTransferDate(Clock::WallTime reference, std::int32_t frequency,
                                 const std::vector<std::int64_t>& days, Clock::WallTime now);

// Today at the reference's time of day, moved on a day at a time (at most
// seven) until its weekday is listed in `days` (0 Sunday .. 6 Saturday) and
// it lies less than one whole minute in the past; after seven days without
// one, today plus seven days. None for no reference.
std::optional<Clock::WallTime> nextScheduleDateForSelectedDays(std::optional<Clock::WallTime> reference,
                                                               const std::vector<std::int64_t>& days,
                                                               Clock::WallTime now);

}  // namespace tarsel::remote
