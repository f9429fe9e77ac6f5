#pragma once
// ProfileAccounts: the daemon's own record of which cloud account is signed in
// at which profile (machine account). It is the only source the daemon trusts
// when a message names an account: what a message or a file in a home folder
// says is a claim, never a proof.
//
// The record is a root-owned file (0600) beside the daemon's state. A profile
// gets an entry when its own user (or root) announces a sign-in and the
// profile's login details for that account back it: the file is a regular
// file in the profile's home, names the account in "TarselUsername" and holds
// its password. When another profile already holds the account, the claim must
// carry the same credentials (compared by digest), so knowing an account's
// name is not enough to read its progress or steer its jobs.
//
// Thread safety: every member may be called from any thread.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class ProfileAccounts {
 public:
  // `recordPath`: the record file; it is read now (a missing or unreadable one
  // is an empty record) and rewritten atomically on every change.
  explicit ProfileAccounts(std::string recordPath);

  // The account recorded for the profile.
  std::optional<std::string> accountOf(const std::string& profile) const;
  // The profiles at which the account is recorded.
  std::vector<std::string> profilesOf(const std::string& account) const;

  // Records `account` for `profile` (whose home folder is `home`) when the
  // profile's login details back it (above). Returns why not otherwise; an
  // entry that is already there is kept as it is.
  Status recordSignIn(const std::string& profile, const std::string& home, const std::string& account);
  // Drops the profile's entry (sign-out).
  void forget(const std::string& profile);

  // The default place of the record under the system root.
  static std::string defaultPath();

 private:
  struct Entry {
    std::string account;
    std::string credential;  // digest of the sign-in secrets
  };
  Status save() TARSEL_REQUIRES(mu_);

  const std::string path_;
  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
