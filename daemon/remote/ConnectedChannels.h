#pragma once
// ConnectedChannels: the remote client of one profile. It holds the identity
// every exchange with the remote-management server carries, keeps the server
// clock, and runs the polling flow's start: the registration of the computer
// and the account-status check, whose answer goes to the profile's monitor as a
// "RemoteManage" "StartStop" message (kept for a monitor that connects later).
//
// It also keeps the server told that the computer is alive (a push every 25 s
// while switched on) and sends again a last backup status whose delivery
// failed. The browser list, the per-browser channels, the web-socket flow and
// the server copies are not built yet: the client writes one remote-trace line
// naming what it skipped.
//
// Threads: the clock and the alive-time timer tick on the remote run loop;
// start() and the requests block the calling thread (a queue of the remote
// layer, never the run loop); each alive-time push and the last-status push
// run as operations of the layer's work queue; the flags and accessors may be
// used from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/ProxyServices.h"
#include "daemon/core/services/RemoteAccessService.h"
#include "daemon/remote/AccountStatus.h"
#include "daemon/remote/LongPollClient.h"
#include "daemon/remote/ServerTime.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/RunLoop.h"

namespace tarsel::remote {

// What the client is built from (the start-up pass's info dictionary).
struct ClientParams {
  std::string userName;     // the account (from the daemon's own profile record)
  std::string profileName;  // the local user
  std::string server;       // the remote-management server
  std::string port = "443";
  std::string machineId;
  std::string machineName;
  std::string nickname;     // the computer's nickname on the dashboard
  std::string parentName;   // the parent (administrator) account, "" for none
  bool pollingFlow = true;
  bool disableState = false;  // remote management switched off for the account
  std::optional<std::string> serverTime;  // the server's token, as received
};

class ConnectedChannels final : public RemoteManagementChannel,
                                public std::enable_shared_from_this<ConnectedChannels> {
 public:
  struct Services {
    Clock* clock = nullptr;                       // required
    RunLoop* loop = nullptr;                      // required: the remote run loop (the server clock)
    MonitorMessageService* monitors = nullptr;    // required
    const ProxySettingsService* proxy = nullptr;  // optional: without it requests go direct
    // Optional: keeps the status message for the profile's monitor until it
    // connects; without it the message is only sent now.
    std::function<void(const std::string& profile, const Value& message)> holdForMonitor;
    // Optional: the computer registered again, so it is no longer recorded as
    // removed from the dashboard; without it nothing is recorded.
    std::function<void(const std::string& user, const std::string& profile)> registered;
    // Optional: where the alive-time loop and the last-status push run; without
    // it neither runs (traced).
    OperationQueue* work = nullptr;
    // Optional: the network came back under a client that never started: the
    // layer rebuilds the profile's remote management (replacing this client).
    // Without it the rebuild is traced as skipped.
    std::function<void(const std::string& user, const std::string& profile)> restart;
    // The last backup status file of an account ("" leaves the re-sending out).
    std::function<std::string(const std::string& user)> lastBackupStatusPath;
  };

  ConnectedChannels(Services services, ClientParams params);
  ~ConnectedChannels() override;

  // RemoteManagementChannel
  std::string userName() const override { return params_.userName; }
  void setStopOperation(bool stop) override;

  const std::string& profileName() const { return params_.profileName; }
  const std::string& serverIP() const { return params_.server; }
  bool shouldFollowPollingFlow() const { return params_.pollingFlow; }
  bool stopOperation() const { return stop_.stopped(); }
  bool disableState() const { return disable_.load(); }
  bool isRemoteAccessStarted() const { return started_.load(); }
  // The account name of the requests: the parent when there is one.
  std::string getAname() const { return params_.parentName.empty() ? params_.userName : params_.parentName; }
  // The encoded server time ("" without a clock).
  std::string serverTime() const;
  ServerClock* serverClock() { return clock_.get(); }

  // Starts the flow (the end of the configuration). Without a server time the
  // client stays idle.
  void start();
  // The polling flow's registration of the computer.
  void registerMac();
  // The account status, passed to the monitor when the server has one.
  AccountStatus checkAccStatus();
  // Switches remote management on or off for this computer.
  void enableRemoteManage(bool on);
  // The computer's nickname changed: register again when it differs.
  void settingsChanged(const std::string& nickname);
  // Network and power flags (the polling flow ignores sleep and wake).
  void networkReachability(bool reachable);
  void receiveSleepNotification();
  void receiveWakeNotification();
  bool isNetworkReachable() const { return reachable_.load(); }
  bool isMachineAwake() const { return awake_.load(); }

  // The alive time (switched on by the browser monitor): one push every
  // kAliveStep while on, paced by a timer of the remote run loop; each push
  // is a short operation of the work queue, so a switched-on profile holds
  // no work slot between pushes. Switched off or stopped, the timer goes.
  static constexpr auto kAliveStep = std::chrono::seconds(25);
  void setTimeMacActive(bool on);
  bool timeMacActive() const { return aliveOn_.load(); }
  // One push of the alive time (blocks for its request); nothing when off.
  void writeActiveTimeInServer();
  // Sends the account's undelivered last backup status again (polling flow,
  // with a server time); the file goes once the server took it. Blocks.
  void updateLastBackupStatusToServer();

  const LongPollClient& longPoll() const { return client_; }

 private:
  void trace(const std::string& line) const;
  void startAliveLoop();
  void stopAliveTimer();
  void queueAlivePush();

  Services services_;
  const ClientParams params_;
  LongPollClient client_;
  StopSignal stop_;
  std::atomic<bool> disable_;
  std::atomic<bool> started_{false};
  std::atomic<bool> reachable_{true};
  std::atomic<bool> awake_{true};
  std::atomic<bool> aliveOn_{false};
  std::atomic<bool> alivePushing_{false};
  Mutex mu_;
  std::string nickname_ TARSEL_GUARDED_BY(mu_);
  RunLoop::TimerId aliveTimer_ TARSEL_GUARDED_BY(mu_) = 0;
  std::unique_ptr<ServerClock> clock_;
};

}  // namespace tarsel::remote
