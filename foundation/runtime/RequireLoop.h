#pragma once
// requireLoop: the run loop a layer that posts work onto the program's main
// loop was handed (requireService's form for a loop).

#include "foundation/runtime/RequireService.h"
#include "foundation/runtime/RunLoop.h"

namespace tarsel {

inline RunLoop& requireLoop(RunLoop* loop, const char* who) { return requireService(loop, who, "a loop"); }

}  // namespace tarsel
