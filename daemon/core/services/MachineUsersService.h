#pragma once
// MachineUsersService: the machine's users as the daemon core's services
// read them (the console user, homes, ids, volumes). In the program the
// account database and the controller's console user stand behind it;
// tests hand in a table.
//
// Threads: any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarsel {

// The machine's users and their places.
class MachineUsersService {
 public:
  virtual ~MachineUsersService() = default;
  virtual std::string consoleUserName() const = 0;
  virtual std::optional<std::string> homeOf(const std::string& macUser) const = 0;
  virtual std::optional<std::pair<uid_t, gid_t>> idsOf(const std::string& macUser) const = 0;
  // Mount points of the machine's volumes (under the system root).
  virtual std::vector<std::string> volumeRoots() const = 0;
  virtual bool is24HourFormat() const = 0;
};

}  // namespace tarsel
