#pragma once
// SchedulerFilePaths: the schedule window's own numbered path catalog. An id
// gives the key table's value of its key, per-user values filled with the
// monitor user's home folder; id 18 (the backup set) keeps its account "%@"
// for the caller, id 0 (the user details) its one "%@". An id the catalog
// does not list gives "".
//
// Immutable; any thread.

#include <string>

namespace tarsel::monitor {

class SchedulerFilePaths {
 public:
  // `localUser`: the monitor user's login name, for the files of the user's
  // state folder ("": those files have no path).
  explicit SchedulerFilePaths(std::string home, std::string localUser = {})
      : home_(std::move(home)), localUser_(std::move(localUser)) {}
  std::string pathForApplicationFile(int fileId) const;
  const std::string& localUser() const { return localUser_; }
  // The value of "ApplicationFullName".
  static std::string applicationName();
  static bool isTarselApplication() { return true; }

 private:
  std::string home_;
  std::string localUser_;
};

}  // namespace tarsel::monitor
