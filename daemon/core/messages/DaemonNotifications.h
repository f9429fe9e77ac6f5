#pragma once
// Names of the in-process notifications the daemon core posts or observes
// (NotificationCenter). The sleep and wake names are what the power watcher
// posts when the machine is about to sleep or has woken.

#include <string_view>

namespace tarsel {

inline constexpr std::string_view kWorkspaceWillSleepNotification = "WorkspaceWillSleep";
inline constexpr std::string_view kWorkspaceDidWakeNotification = "WorkspaceDidWake";
// Object: {"Rechability": 1 or 0}.
inline constexpr std::string_view kNetworkReachabilityNotification = "NetworkReachability";
// {"UserName", "ProfileName", "Type": "LastActivity"} or the "RegisterAlerts" data with "Type".
inline constexpr std::string_view kLogOperationStatusNotification = "logOperationStatus";

}  // namespace tarsel
