#pragma once
// ProfileAccounts: the daemon's own record of which cloud account is bound to
// which profile (machine account). It is the only source the daemon trusts
// when a message names an account: what a message or a file in a home folder
// says is a claim, never a proof.
//
// The record is a root-owned file (0600) beside the daemon's state. A claim
// comes from the profile's login details for the account (a regular file in
// the profile's home that names the account in "TarselUsername" and holds its
// password); the account is bound to the profile only once the account
// service has confirmed that password (AccountCredentialCheck, run by the
// caller). A confirmed binding drops every unconfirmed entry another profile
// holds for the account, so the owner's confirmed sign-in wins over an earlier
// claim of someone who only knew the account's name. Entries of an older
// record carry no confirmation: they are kept in the file but bind nothing
// until their profile's next confirmed sign-in.
//
// Thread safety: every member may be called from any thread.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform_api/Accounts.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class ProfileAccounts {
 public:
  // `recordPath`: the record file; it is read now (a missing or unreadable one
  // is an empty record) and rewritten atomically on every change.
  explicit ProfileAccounts(std::string recordPath);

  // What a profile's login details claim for an account.
  struct Claim {
    std::string account;
    std::string password;    // what the account service is asked to confirm
    std::string credential;  // digest of the account and its sign-in secrets
  };

  // The account bound to the profile by a confirmed sign-in.
  std::optional<std::string> accountOf(const std::string& profile) const;
  // The profiles to which the account is bound.
  std::vector<std::string> profilesOf(const std::string& account) const;
  // The ids of the local user whose profile alone is bound to `account`, for
  // the account's children that are not tied to one operation (the image
  // tools). None when no profile or several are bound, when the profile has
  // no local user, or when that user is root.
  std::optional<ChildCredentials> soleProfileUser(const Accounts& accounts, const std::string& account) const;

  // The claim of `profile` (whose home folder is `home`) on `account`: its
  // login details for the account, or why they do not back one.
  static Result<Claim> claimOf(const std::string& profile, const std::string& home, const std::string& account);
  // Binds the claim's account to `profile`; call it only once the account
  // service has confirmed the claim's password. Drops the unconfirmed entries
  // of the account at other profiles. Returns why the record was not saved.
  Status bind(const std::string& profile, const Claim& claim);
  // Drops the profile's entry (sign-out).
  void forget(const std::string& profile);

  // The default place of the record under the system root.
  static std::string defaultPath();

 private:
  struct Entry {
    std::string account;
    std::string credential;  // digest of the sign-in secrets
    bool confirmed = false;  // bound by a sign-in the account service confirmed
  };
  Status save() TARSEL_REQUIRES(mu_);

  const std::string path_;
  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
