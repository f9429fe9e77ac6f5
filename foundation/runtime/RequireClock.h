#pragma once
// requireClock: the clock a layer was handed. A layer never picks a clock up
// on its own: the program's composition root makes one and hands it down, so a
// missing clock is a wiring fault, refused here with std::invalid_argument
// naming `who`.

#include <stdexcept>
#include <string>

#include "foundation/runtime/Clock.h"

namespace tarsel {

inline Clock& requireClock(Clock* clock, const char* who) {
  if (!clock) throw std::invalid_argument(std::string(who) + " was built without a clock");
  return *clock;
}

}  // namespace tarsel
