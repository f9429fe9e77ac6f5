/*
 * Makes the factory through which a daemon gets its operation log controller. Each call of the
 * factory fills a fresh set of callbacks from the given seams and the daemon's own clock, registry
 * and message service, then hands them to a new controller.
 */
#include "daemon/schedule_logs/DaemonOperationLogs.h"

#include "daemon/schedule_logs/TarselOperationLogsController.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

std::function<std::shared_ptr<OperationLogsController>(CoreOperationsDaemon& daemon)> daemonOperationLogsFactory(
    DaemonOperationLogsSeams seams) {
  // The seams are held by copy, so the factory may outlive its caller's set. The daemon is
  // captured by address, so it must outlive the controllers made for it.
  return [seams](CoreOperationsDaemon& daemon) -> std::shared_ptr<OperationLogsController> {
    OperationLogsSeams s;
    s.clock = &daemon.clock();
    s.accounts = seams.accounts;
    UserDS* registry = &daemon.registry();
    s.typeOfUser = [registry](const std::string& user) { return registry->typeOfUser(user); };
    s.vexloServerPort = [registry](const std::string& profile) { return registry->getVexloSrvPort(profile); };
    auto machine = seams.machine;
    // Without a machine seam both names are empty strings.
    s.computerName = [machine] { return machine ? MVUtility::currentMachineName(*machine) : std::string(); };
    s.machineName = [machine] { return machine ? MVUtility::machineName(*machine) : std::string(); };
    auto console = seams.consoleUser;
    auto accounts = seams.accounts;
    // Reports a 12-hour clock unless both the console and the accounts seams are there.
    s.is24HourClock = [console, accounts] {
      return console && accounts && MVUtility::is24HourFormatEnabledRoot(*console, *accounts);
    };
    CoreOperationsDaemon* d = &daemon;
    s.sendToMonitors = [d](const Value& message, const std::optional<std::string>& profile) {
      d->monitorMessages().toMonitors(message, 100, profile);
    };
    s.sendToAccountClients = [d](const Value& message, const std::string& user) {
      d->monitorMessages().toClientsOfAccount(message, 100, user);
    };
    s.reports = seams.reports;
    s.currentConsideredScheduleTime = seams.currentConsideredScheduleTime;
    return std::make_shared<TarselOperationLogsController>(std::move(s));
  };
}

}  // namespace tarsel
