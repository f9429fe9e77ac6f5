/*
 * Schedules wake-ups through a sysfs file and asks logind over the system bus for everything else.
 * Each bus request opens its own connection and closes it before returning, so the object holds
 * nothing but the alarm path. Failures come back as false, Error, NotReady or nullopt, and nothing
 * is retried.
 */
#include "platform/power/RealPowerControl.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/paths/SystemRoot.h"

namespace tarsel {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

bool writeAlarm(const std::string& path, const std::string& text) {
  // Without O_CREAT a missing alarm file is an error and is not created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The whole text goes in one write, since sysfs takes each write as a complete value; a short
  // one counts as failure.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

PowerControl::Answer callManager(const char* method) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return PowerControl::Answer::Error;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, kLogin, kPath, kManager, method, &error, &reply, "b", 0);
  PowerControl::Answer answer = PowerControl::Answer::Success;
  if (r < 0) {
    // error.name may be null, hence the test before strstr. Matching part of the name catches
    // org.freedesktop.login1.OperationInProgress.
    const bool busy = -r == EBUSY || (error.name && (std::strstr(error.name, "OperationInProgress") ||
                                                     std::strstr(error.name, "Busy")));
    answer = busy ? PowerControl::Answer::NotReady : PowerControl::Answer::Error;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return answer;
}

}  // namespace

RealPowerControl::RealPowerControl() : wakeAlarm_(underRoot("/sys/class/rtc/rtc0/wakealarm")) {}

bool RealPowerControl::scheduleWake(Clock::WallTime at) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // The alarm takes a new time only after the old one is cleared.
  if (!writeAlarm(wakeAlarm_, "0")) return false;
  // The old alarm is already cleared here, so false from this write does not mean that the earlier
  // wake time still stands.
  return writeAlarm(wakeAlarm_, std::to_string(seconds));
}

PowerControl::Answer RealPowerControl::sleep() { return callManager("Suspend"); }

PowerControl::Answer RealPowerControl::powerOff() { return callManager("PowerOff"); }

std::optional<std::int64_t> RealPowerControl::idleSleepSeconds() const {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::uint64_t usec = 0;
  const int r = sd_bus_get_property_trivial(bus, kLogin, kPath, kManager, "IdleActionUSec", &error, 't', &usec);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (r < 0) return std::nullopt;
  // Whole seconds, rounded down: 1800000000 gives 1800 and 1999999 gives 1.
  return static_cast<std::int64_t>(usec / 1000000);
}

}  // namespace tarsel
