#pragma once
// RealIdleTime: idle time from logind: while the login manager's IdleHint is
// set, the time since IdleSinceHintMonotonic; otherwise 0. Under a sandbox
// root (no logind of ours) and whenever the bus cannot be asked: 0.

#include "foundation/platform_api/IdleTime.h"

namespace tarsel {

class RealIdleTime final : public IdleTime {
 public:
  std::uint32_t systemIdleTime() const override;
};

}  // namespace tarsel
