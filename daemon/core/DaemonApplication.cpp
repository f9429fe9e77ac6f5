#include "daemon/core/DaemonApplication.h"

#include <unistd.h>

#include <memory>

#include "daemon/core/TarselDaemonController.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"
#include "platform/machine/RealMachineIdentity.h"
#include "platform/mounts/RealMountTable.h"
#include "platform/power/RealPowerSources.h"

namespace tarsel {

namespace {

// The user registry's notifications go to the process-wide center.
class DefaultCenterNotifications final : public NotificationPostService {
 public:
  void post(const std::string& name, const Value& userInfo) override {
    NotificationCenter::defaultCenter().post(name, userInfo);
  }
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

int runDaemonApplication(DaemonServices services) {
  auto accounts = std::make_shared<RealAccounts>();
  auto consoleUser = std::make_shared<RealConsoleUser>(*accounts);
  auto machine = std::make_shared<RealMachineIdentity>(systemRootPrefix());
  auto power = std::make_shared<RealPowerSources>();
  auto mounts = std::make_shared<RealMountTable>();

  UserDS::Services registry;
  registry.accounts = accounts;
  registry.consoleUser = consoleUser;
  registry.machine = machine;
  registry.notifications = std::make_shared<DefaultCenterNotifications>();
  (void)UserDS::configure(std::move(registry));

  DaemonControllerSeams seams;
  seams.accounts = accounts;
  seams.consoleUser = consoleUser;
  seams.machine = machine;
  seams.power = power;
  seams.mounts = mounts;
  seams.lastConsoleUserName = []() -> std::optional<std::string> {
    std::string name = MVUtility::lastConsoleUserName();
    if (name.empty()) return std::nullopt;
    return name;
  };
  seams.exitProcess = [](int status) { ::_exit(status); };
  seams.resourceFolder = daemonResourceFolder();

  // Never destroyed: the daemon ends through exitProcess, with threads of its
  // services still running.
  auto* controller = new TarselDaemonController(std::move(seams), std::move(services));
  controller->awakeFromNib();
  RunLoop::main().run();
  return 0;
}

}  // namespace tarsel
