#pragma once
// Shared helpers of the schedule window's core tests: a time zone for the
// test's duration, local dates, and jobs.

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/schedule/TarselScheduleItem.h"
#include "monitor/core/schedule/LocalDates.h"
#include "tests/support/ScopedTimeZone.h"

namespace tarsel::monitor::test {

using tarsel::test::ScopedTimeZone;

inline WallTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return makeLocalDate({y, mo, d, h, mi, s});
}

// "2025-03-30 03:30:00 +0200": the instant as the zone shows it.
inline std::string shown(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm p{};
  localtime_r(&secs, &p);
  char out[64];
  return std::string(out, std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S %z", &p));
}

inline TarselScheduleItem job(const std::string& username, WallTime at, int frequency = TarselScheduleItem::Daily,
                              int status = TarselScheduleItem::Waiting) {
  TarselScheduleItem i(at);
  i.username = username;
  i.TarselUserName = username.substr(0, username.find(": "));
  i.profileName = username.find(": ") == std::string::npos ? "" : username.substr(username.find(": ") + 2);
  i.frequency = frequency;
  i.status = status;
  return i;
}

}  // namespace tarsel::monitor::test
