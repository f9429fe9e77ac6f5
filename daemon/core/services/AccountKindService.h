#pragma once
// AccountKindService: what kind of cloud account an account is, as the user
// registry records it, and the account the daemon works for. In the program
// the user registry and the controller stand behind it; tests hand in a
// table.
//
// Threads: any thread.

#include <cstdint>
#include <string>

namespace tarsel {

class AccountKindService {
 public:
  virtual ~AccountKindService() = default;
  // The registry's account type (-1 when unknown; 1 and 2 de-duplicate).
  virtual std::int32_t typeOfUser(const std::string& account) const = 0;
  // Whether the account's server is a de-duplicating one.
  virtual bool isDedupServer(const std::string& account) const = 0;
  // The account the daemon works for ("" when none).
  virtual std::string daemonAccount() const = 0;
};

}  // namespace tarsel
