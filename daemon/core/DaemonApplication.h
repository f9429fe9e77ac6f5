#pragma once
// DaemonApplication: the daemon's application start. It makes the one
// TarselDaemonController over the machine's platform services the
// composition root hands it (it makes none of its own), runs its
// start-up on the main thread and then serves the main run loop until the
// process ends (the daemon has no orderly shutdown).
//
// Call on the main thread, once, after the console-user wait of the program
// entry (setDaemonApplicationStart).

#include <memory>
#include <string>

#include "daemon/core/services/DaemonServices.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/LoginHistoryService.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/platform_api/NetworkEvents.h"
#include "foundation/platform_api/PowerSources.h"
#include "foundation/runtime/Clock.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

// The program's user registry's services: `accounts`, `console`, this
// `machine`'s identity and the default notification center.
UserDS::Services userRegistryServices(std::shared_ptr<const Accounts> accounts,
                                     std::shared_ptr<const ConsoleUser> console,
                                     std::shared_ptr<const MachineIdentity> machine);

// The machine's services the daemon controller and its message handlers read,
// the program's own (made once by the composition root).
struct DaemonApplicationPlatform {
  std::shared_ptr<const Accounts> accounts;
  std::shared_ptr<const ConsoleUser> consoleUser;
  std::shared_ptr<const MachineIdentity> machine;          // none: no machine identifier check
  std::shared_ptr<const PowerSources> powerSources;        // none: no battery
  std::shared_ptr<const MountTable> mounts;
  std::shared_ptr<const NetworkEvents> routes;             // the start-up's reachability test; none: unreachable
  std::shared_ptr<const LoginHistoryService> loginHistory;
};
// The services of the other layers that this program carries; layers not
// built in stay empty and are reported at start-up. `platform`: the
// program's platform services; `registry` is the program's user registry
// (main's, handed to every layer) and `clock` its one clock; all outlive the
// process's run.
int runDaemonApplication(DaemonServices services, const DaemonApplicationPlatform& platform, UserDS& registry,
                         Clock& clock);
// The daemon's resource folder (texts in the languages it has): beside the
// program, else the installed one; "" when neither exists.
std::string daemonResourceFolder();
// The machine's login records under the system root: the user they name
// while nobody is at the console (none when they name nobody). A new one at
// each call: the program makes one, for its entry's console-user wait and the
// controller.
std::shared_ptr<const LoginHistoryService> systemLoginHistory();

}  // namespace tarsel
