#include "monitor/ui/MonitorApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <memory>

#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/LogClock.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/ui/MonitorWindows.h"
#include "monitor/ui/windows/PeripheryWindows.h"
#include "monitor/ui/notification/NotificationWindows.h"
#include "monitor/ui/QtRunLoopBridge.h"
#include "foundation/users/User.h"
#include "platform/RealAccounts.h"
#include "platform/machine/RealMachineIdentity.h"
#include "platform/mounts/RealMountTable.h"
#include "platform/notifications/RealDistributedNotifications.h"
#include "platform/processes/RealProcessTable.h"

namespace tarsel::monitor {

namespace {

int gSignalPipe[2] = {-1, -1};

void onEndingSignal(int) {
  const char byte = 1;
  (void)!::write(gSignalPipe[1], &byte, 1);
}

// What the preference panes reach: the user's home, the session bus, the
// machine's mounts, the main loop and the monitor's clock (a settings write
// waits for its lock on it, never without end); the account is the user's own.
class MonitorPreferenceHost final : public PreferenceHostService {
 public:
  MonitorPreferenceHost(const TarselMonitorController& controller, DistributedNotifications* notifications,
                        const MountTable& mounts, Clock& clock, RunLoop& loop)
      : controller_(controller), notifications_(notifications), mounts_(mounts), clock_(clock), loop_(loop) {}
  PreferenceServices preferenceServices() override {
    PreferenceServices s;
    s.home = controller_.home();
    s.notifications = notifications_;
    s.mounts = &mounts_;
    s.clock = &clock_;
    s.loop = &loop_;
    return s;
  }
  std::string preferenceAccount() override { return User::sharedUser().UserName(); }

 private:
  const TarselMonitorController& controller_;
  DistributedNotifications* notifications_;
  const MountTable& mounts_;
  Clock& clock_;
  RunLoop& loop_;
};

}  // namespace

int runMonitorApplication(int argc, char** argv) {
  // The ending signals reach Qt's loop through a pipe (a handler may only
  // write). Installed first, so a signal during start-up is not lost.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
  }
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  app.setApplicationName("TarselMonitor");
  QSocketNotifier ending(gSignalPipe[0], QSocketNotifier::Read);
  QObject::connect(&ending, &QSocketNotifier::activated, &app, [] {
    char buffer[16];
    while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
    }
    QApplication::quit();
  });

  // The monitor's one clock, handed to every layer that waits or tells time,
  // to the main loop and to the loggers; it outlives them all.
  static RealClock clock;
  RunLoop::setMainClock(&clock);
  setLogClock(&clock);
  // The main thread's loop, run inside Qt's and handed to every layer that
  // posts onto it.
  RunLoop& mainLoop = RunLoop::main();
  QtRunLoopBridge bridge(mainLoop);
  RealAccounts accounts;
  // The monitor's one spawner: the engine's runs, xdg-open, the launcher.
  RealSpawner spawner;
  RealMountTable mounts;
  // The machine's processes and identity, one of each for every layer that reads them.
  RealProcessTable processes;
  RealMachineIdentity machine;
  // The trace goes to the user's own state folder (0700, the file 0600), never
  // to a folder other users share. Without an account entry nothing is traced.
  if (auto me = accounts.byUid(::getuid()))
    MVLogger::setMonitorTracePath(UserStateFolder::keyPath("MonitorTraceFilePath", me->name));
  std::unique_ptr<RealDistributedNotifications> notifications;
  if (auto bus = RealDistributedNotifications::onSessionBus())
    notifications = std::move(*bus);
  else
    MVLogger::logMonitorTrace("Monitor: no session bus (" + bus.status().message() + "); going on without it");

  MonitorWindows windows;
  PeripheryWindows peripheryWindows;
  NotificationWindows notificationWindows;
  TarselMonitorController::Services services;
  services.loop = &mainLoop;
  services.clock = &clock;
  services.spawner = &spawner;
  services.notifications = notifications.get();
  services.accounts = &accounts;
  services.processes = &processes;
  services.machine = &machine;
  services.uid = ::getuid();
  services.daemonUid = 0;
  services.presenter = &windows;
  services.periphery = &peripheryWindows;
  {
    TarselMonitorController controller(services);
    windows.setController(&controller);
    peripheryWindows.setPeriphery(&controller.periphery());
    notificationWindows.bind(&controller.display(), &controller.syncNotice());
    MonitorPreferenceHost preferenceHost(controller, notifications.get(), mounts, clock, mainLoop);
    peripheryWindows.setServices({&windows, &preferenceHost});
    windows.setPreferencesWindow(&peripheryWindows);
    controller.periphery().setNetworkDutiesEnabled(true);
    controller.awakeFromNib();
    app.exec();
    windows.setController(nullptr);
    windows.setPreferencesWindow(nullptr);
    peripheryWindows.setServices({});
    peripheryWindows.setPeriphery(nullptr);
    notificationWindows.bind(nullptr, nullptr);
  }
  return 0;
}

}  // namespace tarsel::monitor
