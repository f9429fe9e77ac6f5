#pragma once
// The install decision of remote management (a console command or a
// propagated install item): the daemon installs nothing itself. The console
// user's running monitor is told ("remoteInstall"); with none running, a
// marker is left in that user's monitor request folder (written as that
// user, no link followed, 0644) and the monitor is started for that user
// through the launcher, never as root. Without a console user known, only
// the profile's monitor is told.
//
// Stateless; any thread.

#include <functional>
#include <optional>
#include <string>

#include "daemon/core/services/MonitorMessageService.h"
#include "foundation/platform_api/Accounts.h"

namespace tarsel::remote {

struct RemoteInstallServices {
  MonitorMessageService* monitors = nullptr;  // optional: without it no monitor is told
  const Accounts* accounts = nullptr;         // required for the marker
  std::function<std::optional<std::string>()> consoleUser;
  std::function<bool(const std::string& user)> monitorRunning;
  std::function<void(const std::string& user)> launchMonitor;
};

// `trace` takes each line; `tail` ends the lines that name the request.
void executeRemoteInstall(const RemoteInstallServices& s, const std::string& profile,
                          const std::function<void(const std::string&)>& trace, const std::string& tail);

}  // namespace tarsel::remote
