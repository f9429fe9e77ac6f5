#pragma once
// RemoteAccessService: what the daemon core asks of remote access, the
// remote-management and administrator channels and settings propagation.
// The remote layer implements it.
//
// Threads: the start-up calls and the sign-in follow-ups that the daemon runs
// on its background queue may block (network); the others return at once.

#include <memory>
#include <optional>
#include <string>

#include "foundation/users/RegistryChannel.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselDaemonController;

// A profile's remote-management channel as the user registry stores it; the
// remote layer's channels implement this besides RegistryChannel.
class RemoteManagementChannel : public RegistryChannel {
 public:
  // The account the channel works for.
  virtual std::string userName() const = 0;
};

class RemoteAccessService {
 public:
  virtual ~RemoteAccessService() = default;
  // The settings store gets the daemon controller (once, at start-up).
  virtual void setDaemonControllerInstance(TarselDaemonController* controller) = 0;
  // Start-up, on the background queue.
  virtual void startRemoteManage() = 0;
  virtual void startAdminChannel() = 0;
  // Sleep and wake; the in-process "NetworkReachability" notification's object.
  virtual void receiveWakeNotification() = 0;
  virtual void receiveSleepNotification() = 0;
  virtual void networkReachability(const Value& object) = 0;
  // "RemoteManage": the profile's channel (or none) and the message data.
  virtual void invokeConnectedChannels(const std::shared_ptr<RegistryChannel>& channel, const Value& details) = 0;
  // The account check found new remote-management addresses: `lastLogin` is
  // the profile's rewritten last-login record.
  virtual void checkForRemoteManageIpChangeWithUserInfo(const Value& lastLogin, const std::string& profile) = 0;
  // Sign-in follow-ups.
  virtual void resetRemoteOnLoginForUser(const std::string& user, const std::string& profile) = 0;
  virtual void pullLockDetailsForUser(const std::string& user, const std::string& profile) = 0;
  virtual void resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount,
                                         const std::string& profile) = 0;
  virtual void stopAndStartAdminChannelforUser(const std::string& user, const std::string& profile,
                                               const std::optional<std::string>& previousUser) = 0;
  virtual void sendLastActivityStatusNotificationWithErrorString(const std::optional<std::string>& error,
                                                                 const std::string& user,
                                                                 const std::string& profile) = 0;
  virtual void stopPropagationChannelforUser(const std::string& user, const std::string& profile) = 0;
  virtual void stopConnectedChannelForUser(const std::string& user) = 0;
  virtual void stopAdminChannelForUser(const std::string& user) = 0;
  // "MachineDelete": stops everything of the account and removes its setting files.
  virtual void removeAllSettingFilesForUser(const std::string& user, bool shouldSendLogoutMessage) = 0;
  // The same for one profile only (a monitor's "MachineDelete" acts on its
  // own profile, never on the account's other profiles).
  virtual void removeSettingFilesForUserInProfile(const std::string& user, const std::string& profile,
                                                  bool shouldSendLogoutMessage) = 0;
  // Whether the administrator queue holds an operation of the parent account
  // whose server address differs from `server`.
  virtual bool hasAdminOperationForParentWithOtherServer(const std::string& parent, const std::string& server) = 0;
  // A size calculation of the online or the local set of `user` at `profile`
  // finished: the profile's client, when it works for that account, passes
  // the new sizes on (with `shouldUpdateDB`, through its server copy).
  // `details` only goes into the trace. Returns at once.
  virtual void updateBackupSetSizeDetails(bool online, const std::string& user, const std::string& profile,
                                          const Value& details, bool shouldUpdateDB) = 0;
};

}  // namespace tarsel
