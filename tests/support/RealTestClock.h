#pragma once
// The machine's clock for tests whose waits are short and real. Every layer
// takes its clock from whoever builds it; a test that does not drive time
// hands it this one.

#include "foundation/runtime/Clock.h"

namespace tarsel::test {

inline Clock& realClock() {
  static RealClock clock;
  return clock;
}

}  // namespace tarsel::test
