#pragma once
// VerifySelectionSchedule: when the verify-selection schedule of an account
// makes a full enumeration due again. Pure; any thread.
//
//  - "Days" with n: the day of the last run at the schedule's time of day;
//    the next run is that moment plus n - 1 days when it lies after the last
//    run, else plus n days (local calendar).
//  - "Hours" / "Minutes" with n: due once max(n, 1) hours / minutes have
//    passed since the last run.
//  - Any other or a missing unit is never due (nullopt: the caller traces it).

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"

namespace tarsel {

std::optional<bool> isVerifySelectionDue(const std::string& frequency, std::int64_t count,
                                         Clock::WallTime enumerationTime, Clock::WallTime lastEnumerated,
                                         Clock::WallTime now);

}  // namespace tarsel
