#pragma once
// One user at the console and the account the daemon works for, as a table
// the test fills and changes: the machine-users and account-kind services of
// the daemon core's size and usage measurements.

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/MachineUsersService.h"

namespace tarsel::test {

class FakeConsoleUserWorld final : public MachineUsersService, public AccountKindService {
 public:
  std::string console = "alice";
  std::string home;                            // the console user's home ("": none)
  std::optional<std::pair<uid_t, gid_t>> ids;  // the console user's ids (none: unknown)
  std::atomic<std::int32_t> accountType{0};    // of every account
  std::string account = "ann";                 // the daemon's account

  std::string consoleUserName() const override { return console; }
  std::optional<std::string> homeOf(const std::string& user) const override {
    if (user != console || home.empty()) return std::nullopt;
    return home;
  }
  std::optional<std::pair<uid_t, gid_t>> idsOf(const std::string& user) const override {
    if (user != console) return std::nullopt;
    return ids;
  }
  std::vector<std::string> volumeRoots() const override { return {}; }
  bool is24HourFormat() const override { return false; }
  std::int32_t typeOfUser(const std::string&) const override { return accountType.load(); }
  bool isDedupServer(const std::string&) const override { return false; }
  std::string daemonAccount() const override { return account; }
};

}  // namespace tarsel::test
