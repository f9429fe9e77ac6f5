#pragma once
// TarselSchedulerControllerAccount: the once-a-day account check before a
// scheduled job (the account server's answer written into the user's login
// details) and the owner of a profile's files. Part of
// TarselSchedulerController, which owns it and forwards these members; it
// works on the scheduler's state and services through the reference it holds.
//
// Threads: as TarselSchedulerController.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/schedule_logs/scheduler/TarselSchedulerController.h"

namespace tarsel::daemon {

class TarselSchedulerControllerAccount {
 public:
  explicit TarselSchedulerControllerAccount(TarselSchedulerController& owner) : s_(owner) {}
  TarselSchedulerControllerAccount(const TarselSchedulerControllerAccount&) = delete;
  TarselSchedulerControllerAccount& operator=(const TarselSchedulerControllerAccount&) = delete;

  bool makeScriptCallPerDay(const TarselSchedulerController::Job& job);
  std::optional<AccountFiles::Owner> ownerOf(const std::string& profile) const;

 private:
  bool callUserScriptAndUpdateUserDetails(const TarselSchedulerController::Job& job);
  static Value derivedAccountDetails(const std::string& user, const Value& answer, bool tunnel);
  void updateUserLoginDetailsPlist(const TarselSchedulerController::Job& job, const Value& derived, bool tunnel);
  void writeChangedRemoteManageIPToLoginPlist(const TarselSchedulerController::Job& job, const Value& answer);

  TarselSchedulerController& s_;
};

}  // namespace tarsel::daemon
