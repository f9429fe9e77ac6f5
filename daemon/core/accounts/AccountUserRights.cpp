/*
 * Chooses the user a child process runs as. The caller's profile is tried first, then the
 * account's sole bound user; if neither gives one, the result is an error and not an empty
 * optional, because empty means the daemon's own rights.
 */
#include "daemon/core/accounts/AccountUserRights.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "daemon/core/accounts/ProfileAccounts.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

ProfileAccountUserRights::ProfileAccountUserRights(std::shared_ptr<const Accounts> accounts, std::string recordPath)
    : accounts_(std::move(accounts)), recordPath_(std::move(recordPath)) {}

Result<std::optional<ChildCredentials>> ProfileAccountUserRights::rightsFor(const std::string& account,
                                                                            const std::string& profile) const {
  using Rights = std::optional<ChildCredentials>;
  // A daemon that is not root runs everything with its own rights already.
  if (::geteuid() != 0) return Rights();
  // A profile name that accounts_ does not know is not an error yet: it falls through to the
  // lookup by account below.
  if (accounts_ && !profile.empty()) {
    if (const std::optional<AccountEntry> user = accounts_->byName(profile)) {
      if (user->uid == 0) return Rights();  // root's own profile
      return Rights(ChildCredentials::forUser(user->uid, user->gid, user->name));
    }
  }
  // The record object is built anew for each call, so no binding is cached in this class.
  if (accounts_)
    if (auto sole = ProfileAccounts(recordPath_).soleProfileUser(*accounts_, account)) return Rights(*sole);
  const std::string why = "No one local user for the account " + account +
                          (profile.empty() ? "" : " (profile " + profile + ")") + ": nothing is started for it";
  MVBackupProgressLogger::progressLogger().logDaemonTrace(why, false);
  // Callers must test the Result before the optional inside it: this failure means do not start
  // the child at all.
  return Status::error(why, EPERM);
}

}  // namespace tarsel
