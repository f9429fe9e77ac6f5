#pragma once
// SleepEvents: the machine is about to sleep, or has woken.
// The real implementation (platform/) listens to logind's PrepareForSleep
// signal on the system bus (sd-bus).
//
// Threads: start() and stop() from any thread, not from inside the handler.
// The handler runs on the watcher's own thread, one call at a time.

#include <functional>

#include "foundation/runtime/Status.h"

namespace tarsel {

class SleepEvents {
 public:
  // `willSleep`: true before sleep, false after the wake.
  using Handler = std::function<void(bool willSleep)>;
  virtual ~SleepEvents() = default;
  [[nodiscard]] virtual Status start(Handler handler) = 0;
  // Returns when no call of the handler runs any more.
  virtual void stop() = 0;
};

}  // namespace tarsel
