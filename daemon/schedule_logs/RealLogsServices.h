#pragma once
// The program's implementations of the logs' services (LogsServices.h and
// the monitor sender) over the user registry, the machine identity and the
// daemon controller. Each does what the program's wiring did before it had
// names: the same calls, the same answers while a part is missing.
//
// Threads: any thread.

#include <memory>

#include "daemon/core/controller/DaemonControllerSlot.h"
#include "daemon/schedule_logs/logs/LogsServices.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/MachineIdentity.h"

namespace tarsel {

class TarselDaemonController;
class UserDS;

// The registry's account type and storage-server port (`registry` outlives it).
std::shared_ptr<const AccountDetailsService> registryAccountDetails(UserDS& registry);

// The computer's names from `machine` (none: ""), the console user from
// `console` (none: nobody) and the console user's clock from both with
// `accounts` (a part missing: the 12-hour clock).
std::shared_ptr<const ComputerFactsService> machineComputerFacts(std::shared_ptr<const MachineIdentity> machine,
                                                                 std::shared_ptr<const ConsoleUser> console,
                                                                 std::shared_ptr<const Accounts> accounts);

// The daemon controller's state; a null controller: none ("" and false).
std::shared_ptr<const DaemonStateService> controllerDaemonState(TarselDaemonController* daemon);
// The same, of the controller in `slot`, looked up at each call ("" and false
// before it binds itself).
std::shared_ptr<const DaemonStateService> controllerDaemonState(std::shared_ptr<const DaemonControllerSlot> slot);


}  // namespace tarsel
