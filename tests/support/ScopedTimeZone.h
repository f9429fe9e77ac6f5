#pragma once
// ScopedTimeZone: TZ set for the life of the object, then the former value put
// back; and local(), a wall-clock time of the zone in force.

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace tarsel::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// The moment the zone in force shows as y-mo-d h:mi:s.
inline std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm p{};
  p.tm_year = y - 1900, p.tm_mon = mo - 1, p.tm_mday = d, p.tm_hour = h, p.tm_min = mi, p.tm_sec = s;
  p.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&p));
}

}  // namespace tarsel::test
