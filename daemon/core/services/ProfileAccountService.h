#pragma once
// ProfileAccountService: the daemon's own record of which account is bound to
// which profile (ProfileAccounts), for the layers that act for an account on a
// profile: a profile belongs to an account only when this record says so, never
// because a file in the profile's home names the account.
//
// Threads: any thread.

#include <optional>
#include <string>
#include <vector>

namespace tarsel {

class ProfileAccountService {
 public:
  virtual ~ProfileAccountService() = default;
  // The account bound to the profile by a confirmed sign-in.
  virtual std::optional<std::string> accountOfProfile(const std::string& profile) const = 0;
  // The profiles to which the account is bound.
  virtual std::vector<std::string> profilesOfAccount(const std::string& account) const = 0;
};

}  // namespace tarsel
