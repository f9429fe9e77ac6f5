#pragma once
// ConsoleWalkUser: the user at the console as a size walk sees it: whose
// rights the walk takes, and the flag file whose account keeps a background
// walk going. Read from the machine's users at each call, so a change of the
// console user counts at once.
//
// Threads: any thread.

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/local_storage/TSSizeCalculator.h"
#include "daemon/core/services/MachineUsersService.h"

namespace tarsel {

class ConsoleWalkUser final {
 public:
  // No users: nobody is at the console (nothing is measured, no flag file).
  explicit ConsoleWalkUser(std::shared_ptr<const MachineUsersService> users) : users_(std::move(users)) {}
  // The user whose rights the walk takes; none: nothing is measured.
  std::optional<MeasuringUser> measuringUser() const;
  // A machine user with the ids the machine records; none when unknown.
  std::optional<MeasuringUser> userNamed(const std::string& name) const;
  // The kind's flag file for the user at the console ("" when none).
  std::string flagFilePath(bool local) const;

 private:
  std::shared_ptr<const MachineUsersService> users_;
};

}  // namespace tarsel
