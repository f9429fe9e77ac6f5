#include "daemon/core/DaemonApplication.h"

#include <unistd.h>

#include <memory>

#include "daemon/core/messages/DaemonMessageHandlers.h"
#include "daemon/core/accounts/ProfileAccounts.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// The user registry's notifications go to the process-wide center.
class DefaultCenterNotifications final : public NotificationPostService {
 public:
  void post(const std::string& name, const Value& userInfo) override {
    NotificationCenter::defaultCenter().post(name, userInfo);
  }
};

// The login records under the system root; a history naming nobody is no
// answer.
class SystemLoginHistory final : public LoginHistoryService {
 public:
  std::optional<std::string> lastConsoleUserName() const override {
    std::string name = MVUtility::lastConsoleUserName();
    if (name.empty()) return std::nullopt;
    return name;
  }
};

// The start-up's reachability test: the internet counts as reachable while
// the machine has a default route that is up and not on the loopback
// interface (the same test the network watcher keeps current afterwards). It
// reads the routes at each call; nothing is sent.
class DefaultRouteReachability final : public InternetReachabilityService {
 public:
  explicit DefaultRouteReachability(std::shared_ptr<const NetworkEvents> routes) : routes_(std::move(routes)) {}
  bool isActiveInternetAvailable() const override { return routes_ && routes_->isReachable(); }

 private:
  const std::shared_ptr<const NetworkEvents> routes_;  // none: never reachable
};

// The daemon has no orderly shutdown: the process ends at once.
class ImmediateExit final : public ProcessExitService {
 public:
  void exitProcess(int status) override { ::_exit(status); }
};

}  // namespace

std::string daemonResourceFolder() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string path(exe, static_cast<std::size_t>(n));
    const std::string folder = path.substr(0, path.rfind('/')) + "/resources";
    if (MVUtility::isDirectory(folder)) return folder;
  }
  if (const std::string installed = systemRootPrefix() + "/opt/tarsel/resources"; MVUtility::isDirectory(installed))
    return installed;
  return {};
}

std::shared_ptr<const LoginHistoryService> systemLoginHistory() {
  return std::make_shared<const SystemLoginHistory>();
}

UserDS::Services userRegistryServices(std::shared_ptr<const Accounts> accounts,
                                     std::shared_ptr<const ConsoleUser> console,
                                     std::shared_ptr<const MachineIdentity> machine) {
  UserDS::Services registry;
  registry.accounts = std::move(accounts);
  registry.consoleUser = std::move(console);
  registry.machine = std::move(machine);
  registry.notifications = std::make_shared<DefaultCenterNotifications>();
  // The record as it stands now: a binding made since start-up counts.
  registry.boundProfiles = [](const std::string& account) {
    return ProfileAccounts(ProfileAccounts::defaultPath()).profilesOf(account);
  };
  return registry;
}

int runDaemonApplication(DaemonServices services, const DaemonApplicationPlatform& platform, UserDS& registry,
                         Clock& clock) {
  TarselDaemonController::Services controllerServices;
  controllerServices.clock = &clock;
  controllerServices.mainQueue = &DispatchQueue::main();
  controllerServices.accounts = platform.accounts;
  controllerServices.consoleUser = platform.consoleUser;
  controllerServices.machine = platform.machine;
  controllerServices.power = platform.powerSources;
  controllerServices.mounts = platform.mounts;
  controllerServices.registry = &registry;
  // The program's one centre: every layer is handed it from here.
  controllerServices.notifications = &NotificationCenter::defaultCenter();
  controllerServices.loginHistory = platform.loginHistory;
  controllerServices.internet = std::make_shared<DefaultRouteReachability>(platform.routes);
  controllerServices.exit = std::make_shared<ImmediateExit>();
  controllerServices.resourceFolder = daemonResourceFolder();

  // Never destroyed: the daemon ends through exitProcess, with threads of its
  // services still running.
  auto* controller = new TarselDaemonController(std::move(controllerServices), std::move(services));
  DaemonMessageHandlers::Services handlerServices;
  handlerServices.daemon = controller;
  handlerServices.layers = controller->services();
  handlerServices.registry = &registry;
  handlerServices.clock = &clock;
  handlerServices.notifications = &controller->notificationCenter();
  handlerServices.mounts = platform.mounts;
  controller->setMessageHandlers(new DaemonMessageHandlers(std::move(handlerServices)));
  controller->awakeFromNib();
  RunLoop::main().run();
  return 0;
}

}  // namespace tarsel
