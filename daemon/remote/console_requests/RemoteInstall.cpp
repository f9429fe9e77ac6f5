/*
 * Carries a remote install request to the user at the console. That user is looked up first, and
 * the answer picks the path: a message to the monitors, or a marker file written as the user and
 * then a monitor launch. A step that fails on the marker path is traced and ends the call; the
 * caller gets no result to test.
 */
#include "daemon/remote/console_requests/RemoteInstall.h"

#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"

namespace tarsel::remote::RemoteInstall {

void executeInstallOperation(const Services& s, const std::optional<std::string>& profile,
                             const std::function<void(const std::string&)>& trace, const std::string& tail) {
  const auto user = s.consoleUser ? s.consoleUser() : std::nullopt;
  const bool running = user && s.monitorRunning && s.monitorRunning(*user);
  if (running || (!user && s.monitors)) {
    trace("Software Update Intsall the new update available");
    const std::string named = profile ? *profile : user.value_or("");
    const Value message = Value::makeDictionary(
        {{"type", "RemoteManage"},
         {"data", Value::makeDictionary({{"profile", named}, {"ChannelType", "remoteInstall"}, {"opType", "remoteInstall"}})}});
    if (s.monitors) {
      // The console's own profile; else the console user's, or every monitor.
      const std::optional<std::string> to = profile ? profile : user;
      s.monitors->toMonitors(message, 1, to);
    }
    if (!user) trace("Software Update: no console user known; only the profile's monitor was told." + tail);
    return;
  }
  trace("Software Update Intsall the newupdate available");
  auto entry = s.accounts ? s.accounts->byName(*user) : std::nullopt;
  // Uid 0 is refused so that no marker is written with root's rights, and an empty home because
  // the folder's path is built from it.
  if (!entry || entry->uid == 0 || entry->home.empty()) {
    trace("Software Update: the console user has no home; marker not left." + tail);
    return;
  }
  const ProfileFiles files(entry->uid, entry->gid, entry->name);
  const std::string folder = fillPlaceholders(MVLocalizedString("MonitorRequestFolderPath"), {entry->home});
  Status made = files.makeFolders(folder);
  // The marker is written only once its folder stands; `made` then holds the first failure of the
  // two steps, which the trace names.
  if (made.isOk()) made = files.writeAtomically(folder + "/remoteInstall", "remoteInstall");
  if (!made.isOk()) {
    trace("Software Update: marker not written: " + made.message() + tail);
    return;
  }
  // Reached only with the marker in place, so a monitor started here can find it at once.
  if (s.launchMonitor)
    s.launchMonitor(*user);
  else
    trace("Software Update: no monitor launcher; the marker waits for the monitor's next start." + tail);
}

}  // namespace tarsel::remote::RemoteInstall
