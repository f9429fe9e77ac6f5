/*
 * Picks the user at the console, checks that this user has a session and spawns the monitor there
 * through a runner that switches to the user's ids. startMonitorChanged first tries to reach a
 * monitor that already runs and otherwise falls back to launchForConsoleUser. The launch goes
 * through a row of checks, each ending in a traced EPERM, before it builds the arguments and the
 * environment. Children that started are kept in a list under the mutex, which is taken only after
 * the spawn.
 */
#include "daemon/remote/MonitorLauncher.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel::remote {

namespace {

// lstat judges the entry itself, so a symbolic link that points to a socket counts as no socket.
bool isSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

MonitorLauncher::MonitorLauncher(Services services) : s_(std::move(services)) {
  requireService(s_.spawner.get(), "MonitorLauncher", "a spawner");
  requireService(s_.console.get(), "MonitorLauncher", "the console user");
  requireService(s_.accounts.get(), "MonitorLauncher", "the machine's accounts");
  if (s_.runner.empty()) s_.runner = MVLocalizedString("UnprivilegedRunnerPath");
  if (s_.monitor.empty()) s_.monitor = MVLocalizedString("MonitorExecPath");
  if (!s_.credentials) s_.credentials = ChildCredentials::forUser;
}

void MonitorLauncher::startMonitorChanged() {
  const auto name = s_.console->currentConsoleUser();
  // Without a monitorRuns callback this test fails and the launch below is taken. A running
  // monitor ends the call here even when there is no updateLoginItem to tell it.
  if (name && !name->empty() && s_.monitorRuns && s_.monitorRuns(*name)) {
    if (s_.updateLoginItem) s_.updateLoginItem();
    return;
  }
  (void)launchForConsoleUser();
}

Status MonitorLauncher::launchForConsoleUser() {
  const auto refused = [](const std::string& why) {
    remoteTrace("Monitor not started: " + why);
    return Status::error(why, EPERM);
  };
  const auto name = s_.console->currentConsoleUser();
  if (!name || name->empty()) return refused("nobody at the console");
  const auto user = s_.accounts->byName(*name);
  if (!user) return refused("the console user " + *name + " is no local user");
  if (user->uid == 0 || user->gid == 0) return refused("the console user " + *name + " is root");
  // The session: the user's runtime folder, the user's own.
  const std::string runtime = "/run/user/" + std::to_string(user->uid);
  struct stat st {};
  // For uid 1000 the path is /run/user/1000. A link in its place, or a folder with another owner,
  // counts as no session.
  if (::lstat(underRoot(runtime).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user->uid)
    return refused("no session of " + *name);

  const ChildCredentials ids = s_.credentials(user->uid, user->gid, user->name);
  std::string groups;
  for (gid_t g : ids.groups) {
    // Groups 1000, 0 and 27 give "1000,27". If nothing is left, --clear-groups is passed below
    // instead of an empty list.
    if (g == 0) continue;  // never root's group
    groups += (groups.empty() ? "" : ",") + std::to_string(g);
  }
  SpawnRequest request;
  request.executable = s_.runner;
  request.arguments = {"--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid)};
  request.arguments.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  request.arguments.insert(request.arguments.end(), {"--no-new-privs", "--", s_.monitor});
  Environment env({{"HOME", user->home},
                   {"USER", user->name},
                   {"LOGNAME", user->name},
                   {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                   {"XDG_RUNTIME_DIR", runtime},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"}});
  if (isSocket(underRoot(runtime + "/wayland-0"))) env.set("WAYLAND_DISPLAY", "wayland-0");
  if (isSocket(underRoot("/tmp/.X11-unix/X0"))) env.set("DISPLAY", ":0");
  request.environment = std::move(env);
  request.workingDirectory = user->home;
  auto child = s_.spawner->spawn(request);
  if (!child.isOk()) return refused("the runner did not start: " + child.status().message());
  remoteTrace("Monitor started for the console user " + *name);
  MutexLock lock(mu_);
  // Handles of monitors that have ended are dropped on each successful launch, so the list does
  // not grow with every restart.
  started_.erase(std::remove_if(started_.begin(), started_.end(),
                                [](const std::unique_ptr<ChildProcess>& c) { return c->hasExited(); }),
                 started_.end());
  started_.push_back(std::move(child).value());
  return Status::ok();
}

}  // namespace tarsel::remote
