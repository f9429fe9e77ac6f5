#pragma once
// AccountCredentialCheck: asks the account service whether a password is the
// account's own. The daemon binds an account to a local user's profile only
// after the service has confirmed the credentials that user's login details
// hold for it (ProfileAccounts); a claim the service refuses, or that it does
// not answer, binds nothing.
//
// Threads: confirm blocks on the network; it is called from a background
// queue, never from the daemon's main queue. Implementations may be called
// from several threads at once.

#include <string>

namespace tarsel {

class AccountCredentialCheck {
 public:
  enum class Verdict {
    Confirmed,   // the service knows the account and the password is its own
    Refused,     // the service answered: wrong password, unknown account
    Unanswered,  // no answer (no network, a failed proxy check, an unreadable reply)
  };
  virtual ~AccountCredentialCheck() = default;
  virtual Verdict confirm(const std::string& account, const std::string& password) = 0;
};

}  // namespace tarsel
