#pragma once
// requireLoop: the run loop a layer was handed. A layer that posts work onto
// the program's main loop never reaches for it on its own: the program's
// composition root hands it down, so a missing loop is a wiring fault, refused
// here with std::invalid_argument naming `who`.

#include <stdexcept>
#include <string>

#include "foundation/runtime/RunLoop.h"

namespace tarsel {

inline RunLoop& requireLoop(RunLoop* loop, const char* who) {
  if (!loop) throw std::invalid_argument(std::string(who) + " was built without a loop");
  return *loop;
}

}  // namespace tarsel
