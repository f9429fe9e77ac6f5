/*
 * Asks logind over a bus connection that lives for one call, so nothing is kept between calls.
 */
#include "platform/events/RealIdleTime.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include "foundation/paths/SystemRoot.h"

namespace tarsel {

std::uint32_t RealIdleTime::systemIdleTime() const {
  if (isSandboxRoot()) return 0;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 0;
  constexpr const char* kService = "org.freedesktop.login1";
  constexpr const char* kPath = "/org/freedesktop/login1";
  constexpr const char* kInterface = "org.freedesktop.login1.Manager";
  int idle = 0;
  std::uint64_t sinceUsec = 0;
  std::uint32_t seconds = 0;
  // The start time is requested only when the hint is set; if either query fails, seconds stays 0.
  if (sd_bus_get_property_trivial(bus, kService, kPath, kInterface, "IdleHint", nullptr, 'b', &idle) >= 0 && idle &&
      sd_bus_get_property_trivial(bus, kService, kPath, kInterface, "IdleSinceHintMonotonic", nullptr, 't',
                                  &sinceUsec) >= 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    // The comparison keeps the unsigned subtraction from wrapping. With sinceUsec 5000000 and
    // nowUsec 65900000 the result is 60, the fraction being dropped.
    if (nowUsec > sinceUsec) seconds = static_cast<std::uint32_t>((nowUsec - sinceUsec) / 1000000u);
  }
  sd_bus_flush_close_unref(bus);
  return seconds;
}

}  // namespace tarsel
