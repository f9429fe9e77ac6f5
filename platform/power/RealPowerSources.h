#pragma once
// RealPowerSources: the batteries and UPSs of /sys/class/power_supply
// ($TARSEL_ROOT/sys/class/power_supply under a sandbox root).

#include <string>

#include "foundation/platform_api/PowerSources.h"

namespace tarsel {

class RealPowerSources final : public PowerSources {
 public:
  RealPowerSources();
  explicit RealPowerSources(std::string powerSupplyFolder);

  std::vector<PowerSourceInfo> powerSources() const override;

 private:
  std::string folder_;
};

}  // namespace tarsel
