#pragma once
// AccountUserRights: the ids a child the daemon starts for an account (an
// upload into the account's server folder, a download of its database)
// runs with, when that child is not one operation's engine.
//
//  - a profile named by the caller (the operation the child belongs to):
//    that profile's local user; root's own profile keeps the daemon's rights;
//  - otherwise the one local user whose profile alone is bound to the account
//    (ProfileAccounts::soleProfileUser, read from the record at each call, so
//    a later binding counts at once);
//  - nullopt (the daemon's rights) for root's own profile, or when the
//    daemon itself does not run as root;
//  - refused (an error, with a trace line) when neither gives a user: a child
//    acting for an account that no one local user holds never runs as root.
//
// Thread safety: any thread.

#include <memory>
#include <optional>
#include <string>

#include "foundation/platform_api/Accounts.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class ProfileAccountUserRights final {
 public:
  // `recordPath`: the ProfileAccounts record (ProfileAccounts::defaultPath() in the program).
  ProfileAccountUserRights(std::shared_ptr<const Accounts> accounts, std::string recordPath);
  // `profile` may be empty (a flow of the daemon's own for the account).
  Result<std::optional<ChildCredentials>> rightsFor(const std::string& account, const std::string& profile) const;

 private:
  std::shared_ptr<const Accounts> accounts_;
  std::string recordPath_;
};

}  // namespace tarsel
