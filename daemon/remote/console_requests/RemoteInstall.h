#pragma once
// RemoteInstall: the one way remote management asks for a new installation
// (the web console's install command and the administrator's install). The
// daemon installs nothing itself: the console user's running monitor is told
// ("RemoteManage", "ChannelType"/"opType" "remoteInstall", tag 1) and runs
// its own verified update; with no monitor running for that user, the marker
// "remoteInstall" is left in that user's request folder (as that user, 0644)
// and the monitor is started for the user through the launcher, never as
// root.
//
// Threads: any; blocks for the marker's write and the launch.

#include <functional>
#include <optional>
#include <string>

#include "daemon/core/services/MonitorMessageService.h"
#include "foundation/platform_api/Accounts.h"

namespace tarsel::remote::RemoteInstall {

struct Services {
  const Accounts* accounts = nullptr;                       // required: the console user's ids and home
  MonitorMessageService* monitors = nullptr;                // optional: without it no monitor is told
  std::function<std::optional<std::string>()> consoleUser;  // optional: without it nobody is at the console
  std::function<bool(const std::string& user)> monitorRunning;  // optional: without it none runs
  std::function<void(const std::string& user)> launchMonitor;   // optional: the marker waits for the next start
};

// `profile`: the console's own profile (its message names it and it alone is
// told); none for the administrator's install, whose message names the
// console user ("" with nobody at the console, when every monitor is told).
// `trace` takes each line, `tail` is appended to the failure lines.
void executeInstallOperation(const Services& s, const std::optional<std::string>& profile,
                             const std::function<void(const std::string&)>& trace, const std::string& tail = "");

}  // namespace tarsel::remote::RemoteInstall
