#pragma once
// FakeIdleTime: the idle time a test sets, in seconds.

#include <atomic>

#include "foundation/platform_api/IdleTime.h"

namespace tarsel {

class FakeIdleTime final : public IdleTime {
 public:
  std::uint32_t systemIdleTime() const override { return seconds.load(); }
  std::atomic<std::uint32_t> seconds{0};
};

}  // namespace tarsel
