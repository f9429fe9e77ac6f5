#pragma once
// MonitorLauncher: starts the monitor program for the user at the console,
// in that user's session, when a settings change or an install decision asks
// for it.
//
// The monitor runs with the console user's ids and groups, switched by the
// unprivileged runner (key "UnprivilegedRunnerPath") before the monitor
// ("MonitorExecPath") is executed; never through a shell and never as root.
// Its environment is the session's: HOME, USER, LOGNAME, PATH,
// XDG_RUNTIME_DIR and the session bus in the user's runtime folder
// (/run/user/<uid>), and DISPLAY / WAYLAND_DISPLAY where their sockets exist.
// Without a console user, for root at the console, or without that user's
// runtime folder (no session), nothing is started (traced).
//
// The started monitors are kept until they end (a child dropped would be
// ended); the daemon's end ends them with it.
//
// Threads: any.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/Status.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel::remote {

class MonitorLauncher {
 public:
  struct Services {
    std::shared_ptr<Spawner> spawner;              // required
    std::shared_ptr<const ConsoleUser> console;    // required
    std::shared_ptr<const Accounts> accounts;      // required: the console user's ids
    // Optional: the user's groups (none: the group database's).
    std::function<ChildCredentials(uid_t uid, gid_t gid, const std::string& name)> credentials;
    // Optional: the runner and the monitor (empty: the key table's).
    std::string runner;
    std::string monitor;
    // Optional: whether the monitor runs for a user (none: taken as not).
    std::function<bool(const std::string& user)> monitorRuns;
    // Optional: tells the running monitors that the login item changed
    // ("UpdateLoginItem"); without it nothing is told.
    std::function<void()> updateLoginItem;
  };
  explicit MonitorLauncher(Services services);

  // Starts the monitor for the console user. Fails (traced) without a session,
  // for root, or when the runner cannot be started.
  Status launchForConsoleUser();
  // The monitor-start switch changed: the console user's running monitor is
  // told ("UpdateLoginItem"), else the monitor is started for that user.
  void startMonitorChanged();

 private:
  Services s_;
  Mutex mu_;
  std::vector<std::unique_ptr<ChildProcess>> started_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel::remote
