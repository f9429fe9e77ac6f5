#pragma once
// IdleTime: how long nobody has used the keyboard or the mouse.
// The real implementation (platform/) asks logind (IdleHint and
// IdleSinceHintMonotonic of the login manager). Safe from any thread.

#include <cstdint>

namespace tarsel {

class IdleTime {
 public:
  virtual ~IdleTime() = default;
  // Whole seconds since the last input; 0 when it cannot be read (so the
  // machine never counts as idle then).
  virtual std::uint32_t systemIdleTime() const = 0;
};

}  // namespace tarsel
