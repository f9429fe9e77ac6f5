#pragma once
// ScheduleSettingsPaths: where the per-account settings that sit beside the
// schedule file live, one file per setting for every reader and writer (the
// daemon's scheduler, cut-off and reports; the monitor's schedule window):
//
//   notification details  "NotificationDetailsFilePath" (home, account): the
//                         user's own file: e-mail, notify-me, desktop
//                         notification and start-missed switches per kind
//   cut-off details       "NotificationDetailsRootFilePath" (local user,
//                         account): in the monitor user's state folder
//                         (UserStateFolder), 0600, written under its FileLock;
//                         the daemon reads it only from the folder of the
//                         user the account is bound to
//   lock details          "lockDetailsPath" (account): the administrator's
//                         locks, written by settings propagation
//
// An account enters a path only as one component: a name with "/", "..", NUL
// or a line break (or an empty one) gives "" and nothing is touched.
//
// Stateless; any thread.

#include <string>

namespace tarsel::ScheduleSettingsPaths {

std::string notificationDetails(const std::string& home, const std::string& account);
std::string cutoffDetails(const std::string& localUser, const std::string& account);
std::string lockDetails(const std::string& account);

}  // namespace tarsel::ScheduleSettingsPaths
