#pragma once
// SessionMonitor: changes of the sessions at the machine's console (a user
// logs in or out, a fast user switch makes another session active).
// The real implementation (platform/) follows logind (sd_login_monitor); under
// a sandbox root it follows $TARSEL_ROOT/run/tarsel/console-user instead.
//
// Threads: start() and stop() from any thread, but not from inside the handler.
// The handler runs on the monitor's own thread, one call at a time.

#include <functional>
#include <string>

#include "foundation/runtime/Status.h"

namespace tarsel {

class SessionMonitor {
 public:
  using Handler = std::function<void()>;
  virtual ~SessionMonitor() = default;
  // Starts watching; `changed` is called after every change (it does not say
  // what changed: callers read the console user and activeSession() again).
  // Fails when the watch cannot be set up (then nothing is called).
  [[nodiscard]] virtual Status start(Handler changed) = 0;
  // Stops watching; returns when no call of the handler runs any more.
  virtual void stop() = 0;
  // A name of the console's active session now ("" when there is none). Two
  // answers differ exactly when another session became active.
  virtual std::string activeSession() const = 0;
};

}  // namespace tarsel
