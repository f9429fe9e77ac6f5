#pragma once
// The monitor's key lookup and path catalog.
//
// monitorLocalizedString: the key table (MVLocalizedString), except that the
// engine's path key "ExecuterPathVexlo" gives the de-duplicating engine
// ("ExecuterPathDedupVexlo") while the signed-in account is a de-duplicating
// one (MVUtility::isDedupServer, set at sign-in), so the monitor always finds
// the engine that matches the account.
//
// TarselMonitorFilePaths: file ids to paths. The catalog is closed: an id it
// does not list answers "". Per-user files live in the monitor user's home
// folder (the "%@" that begins their values); ids 0, 39 and 47 keep one "%@"
// for the caller; ids 45 and 46 are complete for the signed-in account (no
// account yet: the path names none, and the caller's file step fails).
//
// Immutable after construction; any thread.

#include <string>
#include <string_view>

namespace tarsel::monitor {

std::string monitorLocalizedString(std::string_view key);

class TarselMonitorFilePaths {
 public:
  // `home`: the monitor user's home folder (under the system root);
  // `accountName`: "TarselUsername" of the signed-in account, or "";
  // `localUser`: the monitor user's login name (files of the user's state
  // folder; "": those files have no path).
  TarselMonitorFilePaths(std::string home, std::string accountName, std::string localUser = {})
      : home_(std::move(home)), account_(std::move(accountName)), localUser_(std::move(localUser)) {}

  std::string pathForApplicationFile(int fileId) const;
  // The value of "ApplicationName".
  static std::string applicationName();

 private:
  std::string home_;
  std::string account_;
  std::string localUser_;
};

}  // namespace tarsel::monitor
