/*
 * Builds the function that gives each operation its own logs controller. The computer facts are
 * worked out once, when the factory is made, and shared by all its controllers; the clock, account
 * details and monitor messages come from the daemon core passed at each call.
 */
#include "daemon/schedule_logs/logs/DaemonOperationLogs.h"

#include "daemon/schedule_logs/RealLogsServices.h"
#include "daemon/schedule_logs/logs/TarselOperationLogsController.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

std::function<std::shared_ptr<OperationLogsController>(CoreOperationsDaemon& daemon)> daemonOperationLogsFactory(
    DaemonOperationLogsServices services) {
  auto computer = machineComputerFacts(services.machine, services.consoleUser, services.accounts);
  // Capturing by value gives the returned function its own share of the services, so it can be
  // kept after this call ends.
  return [services, computer](CoreOperationsDaemon& daemon) -> std::shared_ptr<OperationLogsController> {
    TarselOperationLogsController::Services s;
    s.clock = &daemon.clock();
    s.accounts = services.accounts;
    s.accountDetails = registryAccountDetails(daemon.registry());
    s.computer = computer;
    // The daemon core outlives the operations' logs.
    s.monitors = std::shared_ptr<MonitorMessageService>(&daemon.monitorMessages(), [](MonitorMessageService*) {});
    s.scheduledJob = services.scheduledJob;
    s.reports = services.reports;
    s.dayRecords = services.dayRecords;
    return std::make_shared<TarselOperationLogsController>(std::move(s));
  };
}

}  // namespace tarsel
