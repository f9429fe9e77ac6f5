/*
 * Picks the local user whose uid and gid a child working for an account should run with: the given
 * profile's user first, else the one user that the profile record yields for the account. An empty
 * answer leaves the child with the daemon's own rights.
 */
#include "daemon/core/AccountUserRights.h"

#include <unistd.h>

#include <utility>

#include "daemon/core/ProfileAccounts.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

ProfileAccountUserRights::ProfileAccountUserRights(std::shared_ptr<const Accounts> accounts, std::string recordPath)
    : accounts_(std::move(accounts)), recordPath_(std::move(recordPath)) {}

std::optional<ChildCredentials> ProfileAccountUserRights::rightsFor(const std::string& account,
                                                                    const std::string& profile) const {
  // A daemon that is not root runs everything with its own rights already.
  if (::geteuid() != 0 || !accounts_) return std::nullopt;
  // A profile name that the machine's accounts do not know falls through to the record lookup; a
  // profile with uid 0 ends the search.
  if (!profile.empty()) {
    if (const std::optional<AccountEntry> user = accounts_->byName(profile)) {
      if (user->uid == 0) return std::nullopt;  // root's own profile
      return ChildCredentials::forUser(user->uid, user->gid, user->name);
    }
  }
  if (auto sole = ProfileAccounts(recordPath_).soleProfileUser(*accounts_, account)) return sole;
  MVBackupProgressLogger::progressLogger().logDaemonTrace(
      "No one local user for the account " + account + (profile.empty() ? "" : " (profile " + profile + ")") +
          ": its children keep the daemon's rights",
      false);
  return std::nullopt;
}

}  // namespace tarsel
