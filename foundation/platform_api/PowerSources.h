#pragma once
// PowerSources: the batteries (and UPSs) that power this computer. Mains
// adapters are not listed, as a desktop reports no power source at all; a
// device's own battery (a mouse, a headset) is not listed either.
// The real implementation (platform/) reads /sys/class/power_supply ($TARSEL_ROOT
// /sys/class/power_supply under a sandbox root). Safe to call from any thread.

#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel {

struct PowerSourceInfo {
  std::string name;               // "BAT0"
  std::string type;               // "InternalBattery" or "UPS"
  int currentCapacity = 0;        // percent of full charge
  int maxCapacity = 100;
  bool isPresent = true;
  bool isCharging = false;
  bool isCharged = false;         // fully charged
  std::string powerSourceState;   // "AC Power" or "Battery Power"

  // The description dictionary the scheduler reads: "Name", "Type",
  // "Current Capacity", "Max Capacity", "Is Present", "Is Charging",
  // "Is Charged", "Power Source State".
  Value description() const;
};

class PowerSources {
 public:
  virtual ~PowerSources() = default;
  // In a stable order (by name); empty when there is none or sysfs cannot be read.
  virtual std::vector<PowerSourceInfo> powerSources() const = 0;
};

}  // namespace tarsel
