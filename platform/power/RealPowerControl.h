#pragma once
// RealPowerControl: wake-ups through the RTC wake alarm
// (/sys/class/rtc/rtc0/wakealarm: "0" clears the old alarm, then the epoch
// seconds of the new one), sleep and power-off through logind's Suspend and
// PowerOff over the system bus (sd-bus), and logind's IdleActionUSec as the
// idle-sleep setting. A logind answer that another power change is under way
// reads as NotReady.

#include <string>

#include "foundation/platform_api/PowerControl.h"

namespace tarsel {

class RealPowerControl final : public PowerControl {
 public:
  RealPowerControl();  // the RTC alarm under the system root
  explicit RealPowerControl(std::string wakeAlarmPath) : wakeAlarm_(std::move(wakeAlarmPath)) {}

  bool scheduleWake(Clock::WallTime at) override;
  Answer sleep() override;
  Answer powerOff() override;
  std::optional<std::int64_t> idleSleepSeconds() const override;

 private:
  std::string wakeAlarm_;
};

}  // namespace tarsel
