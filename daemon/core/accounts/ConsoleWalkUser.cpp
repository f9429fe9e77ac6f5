/*
 * Turns the name of the user at the console into an account with its ids, or into a flag file
 * path.
 */
#include "daemon/core/accounts/ConsoleWalkUser.h"

#include "daemon/core/local_storage/BackupSetSizeFiles.h"

namespace tarsel {

std::optional<MeasuringUser> ConsoleWalkUser::measuringUser() const {
  return userNamed(users_ ? users_->consoleUserName() : std::string());
}

std::optional<MeasuringUser> ConsoleWalkUser::userNamed(const std::string& name) const {
  if (name.empty() || !users_) return std::nullopt;
  auto ids = users_->idsOf(name);
  if (!ids) return std::nullopt;
  return MeasuringUser{name, ids->first, ids->second};
}

std::string ConsoleWalkUser::flagFilePath(bool local) const {
  if (!users_) return {};
  // An empty console name still reaches homeOf(); the test below then discards whatever it
  // returned.
  const std::string console = users_->consoleUserName();
  auto home = users_->homeOf(console);
  if (console.empty() || !home) return {};
  return BackupSetSizeFiles::flagFilePath(*home, local);
}

}  // namespace tarsel
