#pragma once
// AccountServerCredentialCheck: the daemon's confirmation of a sign-in, made
// with the account-details request of the daily account check
// ("/cgi-bin/v1/user-details.cgi", form "username" and "password"). A reply
// whose element says "FAILURE" refuses the credentials; a reply of the
// account's details confirms them; no reply, or one without an element, is
// no answer.
//
// Threads: confirm blocks on the request; any thread but the main queue.

#include <memory>

#include "daemon/core/services/AccountCredentialCheck.h"
#include "daemon/schedule_logs/scheduler/SchedulerServices.h"

namespace tarsel {

class AccountServerCredentialCheck final : public AccountCredentialCheck {
 public:
  // `request`: the account-details request; none: the account server of the
  // web-service configuration.
  explicit AccountServerCredentialCheck(std::shared_ptr<UserDetailsRequestService> request = nullptr);
  Verdict confirm(const std::string& account, const std::string& password) override;

 private:
  std::shared_ptr<UserDetailsRequestService> request_;
};

}  // namespace tarsel
