#pragma once
// ComputerRemoval: takes this computer out of remote management for an
// account, when it was removed from the web dashboard (one profile) or the
// account no longer has it (every profile of the account): the profiles'
// remote clients stop, their login and backup-set files go, the removal is
// recorded, the trust information is cleared and, when asked, the profile's
// monitor and desktop application are told to log out.
//
// Rights: the files in a home are removed with the profile user's rights and
// a link is removed, never followed (ProfileFiles); the removed-computer
// record is root's, outside the homes, and holds each removal once. The
// profiles of an account are those the daemon's own record binds to it
// (ProfileAccountService), never the ones whose home files merely name it.
//
// Threads: every call blocks the calling thread (a removal of one profile
// waits up to 10 s on the Clock for a running operation); never the remote
// run loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/CoreOperationsService.h"
#include "daemon/core/services/EnumerationService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/ProfileAccountService.h"
#include "daemon/core/services/RemoteAccessService.h"
#include "daemon/core/services/SchedulerService.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/runtime/Clock.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class ComputerRemoval {
 public:
  struct Services {
    Clock* clock = nullptr;                              // required: the waits for a running operation
    UserDS* registry = nullptr;                          // required: the clients, enumerations, account kinds
    std::shared_ptr<const Accounts> accounts;            // required: the profiles' homes and ids
    std::shared_ptr<const MachineIdentity> machine;      // required: this computer's id and name, the trust information
    std::shared_ptr<const ProfileAccountService> profileAccounts;  // required
    std::shared_ptr<MonitorMessageService> messages;     // required: the logout messages
    // Required: the machine's profiles in the controller's order.
    std::function<std::vector<std::string>()> machineProfiles;
    // Required: the controller's stop of everything of the account in a
    // profile (enumeration, continuous backup, schedules, operations).
    std::function<void(const std::string& user, const std::string& profile)> stopAllOperations;
    // Held weakly: they hold the remote access (and so this) themselves.
    // Each is locked at its use; one gone by then is traced and skipped.
    // Optional: without it no running operation is waited for.
    std::weak_ptr<CoreOperationsService> operations;
    // Optional: without it the account's scheduled jobs stay (traced).
    std::weak_ptr<SchedulerService> scheduler;
    // Optional: without it there is no continuous backup to stop.
    std::weak_ptr<ContinuousProtectionControl> continuousProtection;
  };

  // `channels`: the remote access whose propagation and administrator
  // channels a removal of every profile stops; it outlives this object.
  ComputerRemoval(Services services, RemoteAccessService& channels);

  // The computer was removed from the dashboard for `profile`; `data` names
  // it ("cname", "pname", "mid", "hname", maybe "aname"). Incomplete data
  // still removes the files and logs out, but leaves operations alone.
  void stopAllOperationOnMachineDeleteForUser(const std::string& user, const std::string& profile,
                                              const Value& data);
  // Every profile of the account: the bound profiles with a remote client,
  // else getProfileListForUser.
  void removeAllSettingFilesForUser(const std::string& user, bool shouldSendLogoutMessage);
  // The same for `profile` alone, when the daemon's record binds it to `user`.
  void removeSettingFilesForUserInProfile(const std::string& user, const std::string& profile,
                                          bool shouldSendLogoutMessage);
  // The bound profiles of the account whose login details name it, in the
  // machine's order.
  std::vector<std::string> getProfileListForUser(const std::string& user) const;

 private:
  struct Profile;
  std::optional<Profile> profileOf(const std::string& profile) const;
  int loginType(const Profile& p, const std::string& user) const;
  void removeStateFiles(const Profile& p, const std::string& user) const;
  void recordRemoval(const Profile& p, Value entry, const std::string& user) const;
  bool stopClientOf(const std::string& profile);
  // `only`: the one profile to act on; none: every profile of the account.
  void removeSettingFiles(const std::string& user, const std::optional<std::string>& only, bool shouldSendLogoutMessage);
  void sendLogout(const std::string& user, const std::string& profile) const;
  void clearTrustInfo(const std::string& user) const;

  Services services_;
  RemoteAccessService& channels_;
};

}  // namespace tarsel::remote
