#pragma once
// FakePowerSources: the power sources a test lists.

#include <vector>

#include "foundation/platform_api/PowerSources.h"

namespace tarsel {

class FakePowerSources final : public PowerSources {
 public:
  std::vector<PowerSourceInfo> sources;
  std::vector<PowerSourceInfo> powerSources() const override { return sources; }
};

}  // namespace tarsel
