#pragma once
// RemoteAccess: the remote layer's side of what the daemon core asks of remote
// management (RemoteAccessService). It owns the remote run loop (one thread
// carrying the clients' server clocks and the layer's timers) and the restart
// window of the start-up, and the removals of this computer (ComputerRemoval).
//
// Built so far: the restart window with the scheduler's flag and the deferred
// pass, the network and power flags (kept in DaemonRunState and passed to the
// profiles' clients), and stopping an account's clients. Every other member
// writes one remote-trace line naming what it skipped.
//
// Threads: every member may be called from any thread; the start-up calls run
// on the daemon's background queue.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/DaemonRunState.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/RemoteAccessService.h"
#include "daemon/remote/ComputerRemoval.h"
#include "daemon/remote/ConnectedChannels.h"
#include "daemon/remote/RestartWindow.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/UserDS.h"

namespace tarsel::remote {

// Where the daemon's run-wide flags live: the daemon controller's, known once
// the controller is bound at start-up.
class RunStateSource {
 public:
  virtual ~RunStateSource() = default;
  // nullptr before the controller is bound.
  virtual DaemonRunState* runState() = 0;
};

class RemoteAccess final : public RemoteAccessService {
 public:
  struct Services {
    Clock* clock = nullptr;                   // required
    // Required: the daemon's network, power and restart flags. Until it has a
    // run state the start-up pass and the flags are skipped with a trace line.
    std::shared_ptr<RunStateSource> runState;
    UserDS* registry = nullptr;            // required: where the profiles' clients are registered
    std::string restartMarkerPath;         // required: the restart marker (root's, outside homes)
    // Optional: takes the computer out of service for an account; without it
    // a removal stops the account's clients and traces what it skipped.
    std::optional<ComputerRemoval::Services> removal = std::nullopt;
  };

  explicit RemoteAccess(Services services);
  ~RemoteAccess() override;

  // The remote run loop: the clients' clocks and the layer's timers.
  RunLoop& runLoop() { return loop_.runLoop(); }
  // Registers `client` for its profile (replacing and stopping an earlier one).
  void addClient(const std::shared_ptr<ConnectedChannels>& client);
  std::shared_ptr<ConnectedChannels> clientOf(const std::string& profile) const;
  // The removals of this computer (null without their services).
  ComputerRemoval* removal() { return removal_.get(); }

  // RemoteAccessService
  void setDaemonControllerInstance(TarselDaemonController* controller) override;
  void startRemoteManage() override;
  void startAdminChannel() override;
  void receiveWakeNotification() override;
  void receiveSleepNotification() override;
  void networkReachability(const Value& object) override;
  void invokeConnectedChannels(const std::shared_ptr<RegistryChannel>& channel, const Value& details) override;
  void checkForRemoteManageIpChangeWithUserInfo(const Value& lastLogin, const std::string& profile) override;
  void resetRemoteOnLoginForUser(const std::string& user, const std::string& profile) override;
  void pullLockDetailsForUser(const std::string& user, const std::string& profile) override;
  void resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount,
                                 const std::string& profile) override;
  void stopAndStartAdminChannelforUser(const std::string& user, const std::string& profile,
                                       const std::optional<std::string>& previousUser) override;
  void sendLastActivityStatusNotificationWithErrorString(const std::optional<std::string>& error,
                                                         const std::string& user,
                                                         const std::string& profile) override;
  void stopPropagationChannelforUser(const std::string& user, const std::string& profile) override;
  void stopConnectedChannelForUser(const std::string& user) override;
  void stopAdminChannelForUser(const std::string& user) override;
  void removeAllSettingFilesForUser(const std::string& user, bool shouldSendLogoutMessage) override;
  bool hasAdminOperationForParentWithOtherServer(const std::string& parent, const std::string& server) override;

 private:
  std::vector<std::shared_ptr<ConnectedChannels>> clients() const;
  DaemonRunState* runState(const char* member);

  Services services_;
  DispatchQueue loop_;
  std::unique_ptr<ComputerRemoval> removal_;
  mutable Mutex mu_;
  std::unique_ptr<RestartWindow> window_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::weak_ptr<ConnectedChannels>> clients_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel::remote
