#pragma once
// DaemonApplication: the daemon's application start. It makes the one
// TarselDaemonController over the machine's own platform services, runs its
// start-up on the main thread and then serves the main run loop until the
// process ends (the daemon has no orderly shutdown).
//
// Call on the main thread, once, after the console-user wait of the program
// entry (setDaemonApplicationStart).

#include <memory>
#include <string>

#include "daemon/core/services/DaemonServices.h"
#include "foundation/platform_api/LoginHistoryService.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

// The services of the other layers that this program carries; layers not
// built in stay empty and are reported at start-up. `clock` is the program's
// one clock; it must outlive the program.
int runDaemonApplication(DaemonServices services, Clock& clock);
// The daemon's resource folder (texts in the languages it has): beside the
// program, else the installed one; "" when neither exists.
std::string daemonResourceFolder();
// The machine's login records under the system root: the user they name
// while nobody is at the console (none when they name nobody). One for the
// program entry's console-user wait and the controller.
std::shared_ptr<const LoginHistoryService> systemLoginHistory();

}  // namespace tarsel
