/*
 * Answers for the console user whose files are to be measured: name with uid and gid, and the path
 * of the flag file in that user's home.
 */
#include "daemon/core/ConsoleWalkUser.h"

#include "daemon/core/BackupSetSizeFiles.h"

namespace tarsel {

std::optional<MeasuringUser> ConsoleWalkUser::measuringUser() const {
  const std::string console = users_ ? users_->consoleUserName() : std::string();
  if (console.empty()) return std::nullopt;
  auto ids = users_->idsOf(console);
  if (!ids) return std::nullopt;
  return MeasuringUser{console, ids->first, ids->second};
}

std::string ConsoleWalkUser::flagFilePath(bool local) const {
  if (!users_) return {};
  const std::string console = users_->consoleUserName();
  auto home = users_->homeOf(console);
  // An empty console name gives no path, even if the lookup answered with a home.
  if (console.empty() || !home) return {};
  return BackupSetSizeFiles::flagFilePath(*home, local);
}

}  // namespace tarsel
