#pragma once
// requireClock: the clock a layer was handed (requireService's form for a
// clock, which nearly every layer takes).

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

inline Clock& requireClock(Clock* clock, const char* who) { return requireService(clock, who, "a clock"); }

}  // namespace tarsel
