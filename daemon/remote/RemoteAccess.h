#pragma once
// RemoteAccess: the remote layer's side of what the daemon core asks of remote
// management (RemoteAccessService). It owns the remote run loop (one thread
// carrying the clients' server clocks and the layer's timers) and the restart
// window of the start-up, and the removals of this computer (ComputerRemoval).
//
// Built so far: the restart window with the scheduler's flag and the deferred
// pass; the per-profile start-up pass, the reset, the enable and the login
// follow-up that build a profile's remote client; the network and power flags
// (kept in DaemonRunState, passed to the profiles' clients and posted to the
// program's observers); stopping an account's clients; the browsers' channels
// of the clients and the accounts' propagation channels (one per account,
// kept while more than one of its clients remains); the administrator
// channels; the removals, the propagation pulls, the first upload of a new
// client, the backup-set sizes and the monitor's switch. A member whose
// optional service is not set writes one remote-trace line naming what it
// skipped.
//
// A profile gets a client only for the account the daemon's own record binds
// to it; its login details (read with the profile user's rights, never through
// a link) only add the server, the password and the flow, and must name that
// same account.
//
// Threads: every member may be called from any thread; the start-up calls run
// on the daemon's background queue. The resets, enables and start-up steps of
// one profile serialise on that profile's own lock (held through their wait
// and requests); other profiles and the daemon controller never wait for it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/DaemonRunState.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/RemoteAccessService.h"
#include "daemon/remote/channels/AdminConsoleChannel.h"
#include "daemon/remote/propagation/AdministratorPropagation.h"
#include "daemon/remote/console_requests/ComputerRemoval.h"
#include "daemon/core/services/ProxyServices.h"
#include "daemon/remote/channels/ConnectedChannels.h"
#include "daemon/remote/channels/DeviceInfoReceiver.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/propagation/PropagationChannel.h"
#include "daemon/remote/propagation/PropagationDataReceiver.h"
#include "daemon/remote/propagation/PropagationPulls.h"
#include "daemon/remote/settings/RemoteProfileSource.h"
#include "daemon/remote/RestartWindow.h"
#include "daemon/remote/ServerTime.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/protocol/OperationStartRequest.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"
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

class RemoteAccessAdmin;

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
    // The profiles, the monitors, the machine and the users: optional as a
    // group; without any of them no remote client is built (the start-up pass,
    // resets and enables write one trace line instead).
    std::shared_ptr<RemoteProfileSource> profiles;
    MonitorMessageService* monitors = nullptr;
    std::shared_ptr<const MachineIdentity> machine;
    std::shared_ptr<const Accounts> accounts;
    // Optional: without them requests go direct, unchecked.
    const ProxySettingsService* proxy = nullptr;
    const ProxyCheckService* proxyCheck = nullptr;
    // Optional: where "NetworkReachbilityNotificationForRemote" and
    // "MachineSleepWakeNotificationForRemote" are posted for the program's
    // other observers (the clients are told directly); without it only the
    // clients hear of them.
    NotificationCenter* notifications = nullptr;
    // Optional: takes a dashboard's operation request (a backup start) to the
    // operation pipeline on the daemon's main queue; without it such a start
    // is traced and dropped.
    std::function<void(const OperationStartRequest& request)> operationRequests;
    // Optional: makes each remote client's handler of the console's requests
    // (once per client, on its first request); the handler may keep the
    // client weakly, never strongly. Without it every request is traced and
    // dropped.
    std::function<std::shared_ptr<ChannelRequestHandler>(ConnectedChannels& client)> requestHandlers;
    // Optional: takes what an account's propagation channel receives; without
    // it each message is traced and dropped.
    std::shared_ptr<PropagationDataReceiver> propagation;
    // Optional: takes the device lists of the browser lists; without it they
    // are traced and dropped.
    std::shared_ptr<DeviceInfoReceiver> devices;
    // Optional: the adoption hand-over of a client's profile (BucketAdoption),
    // run when a client starts and after a login on the same server; without
    // it each client traces the hand-over as skipped.
    std::function<void(const std::shared_ptr<ConnectedChannels>& client)> adoptionHandOver;
    // Optional: the settings store of the clients' server copies (asked when
    // a copy is due, so it may be made after the layer); without it no
    // server copy is made (traced).
    std::function<std::shared_ptr<const persistentStorageReadWrite>()> settingsStore;
    // Optional: makes the parser of a web-socket client's notification socket
    // (once per channel; it may keep the client weakly, never strongly);
    // without it every message of the socket is traced and dropped.
    std::function<std::shared_ptr<WebSocketMessageHandler>(ConnectedChannels& client)> webSocketParser;
    // Optional: takes what the administrator channels and pulls receive;
    // without it the channels still register, and each message is traced
    // and dropped.
    std::shared_ptr<AdministratorPropagation> adminPropagation;
    // Optional: writes a parent's new administrator server into a
    // sub-account profile's login details; without it a reset after the
    // parent's server moved restarts the channels on the details as they are
    // (traced).
    std::function<void(const std::string& user, const std::string& profile, const std::string& server)>
        updateLoginDetails;
    // Optional: the propagation pulls when a profile's client starts and,
    // for every client, after a network return or a wake (on the work
    // queue); without them each pull is traced and skipped.
    std::shared_ptr<PropagationPulls> propagationPulls;
  };
  // The 10 s pause of a reset or an enable before the client is rebuilt.
  static constexpr auto kRebuildPause = std::chrono::seconds(10);
  // Switched off from the monitor, the client stops 10 s after its last
  // account status went to the server copy.
  static constexpr auto kSwitchOffPause = std::chrono::seconds(10);
  // Blocking loops and requests run side by side on the work queue.
  static constexpr int kWorkWidth = 32;
  // Three channels per watching browser, one per account.
  static constexpr int kChannelWidth = 256;

  explicit RemoteAccess(Services services);
  // Stops (stop()), then waits for the layer's work.
  ~RemoteAccess() override;

  // Stops remote management for good: the request under way of every pass,
  // reset and pull ends, and none of them asks, builds or applies anything
  // after it (a start-up pass run on the caller's thread included); the
  // clients and channels stop. Any thread but the remote run loop's.
  void stop();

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
  void removeSettingFilesForUserInProfile(const std::string& user, const std::string& profile,
                                          bool shouldSendLogoutMessage) override;
  bool hasAdminOperationForParentWithOtherServer(const std::string& parent, const std::string& server) override;
  void updateBackupSetSizeDetails(bool online, const std::string& user, const std::string& profile,
                                  const Value& details, bool shouldUpdateDB) override;

  // Rebuilds the profile's remote client (stop, pause, start-up steps). Blocks.
  void resetRemoteForUser(const std::string& user, const std::string& profile);
  // Switches remote management on again for the profile (web console), with
  // a new client for `user` when the daemon binds that account to the
  // profile; any other account changes nothing (traced). Blocks.
  void enableRemoteForUser(const std::string& user, const std::string& profile);
  // The network came back under a client that had not started: rebuild it.
  void restartRemoteManageAfterNetworkRechabilityForUser(const std::string& user, const std::string& profile);
  void resetPropagationAndRemoteManageChannelsForUser(const std::string& user, const std::string& profile);
  void sendAlertStatusOnOverInstallationForUser(const std::string& user, const std::string& profile);
  // The account's propagation channel: started (on the propagation queue,
  // with its own clock from `serverTime`) unless the account has one; the
  // account joins the registry's propagation list. `port` is the client's.
  void startPropagationChannel(const std::string& user, const std::string& profile, const std::string& server,
                               const std::string& port, const std::string& machineId, const std::string& browserId,
                               const std::string& serverTime);
  // The administrator channel of one sub-account profile (started unless its
  // parent has one; then the profile joins it). Blocks for the requests.
  void startAdminChannelforUser(const std::string& user, const std::string& profile);
  // The sub-account leaves its parent's channel on this profile (all its
  // profiles without `profile`); the channel stops with its last sub-account.
  void stopAdminChannelForUser(const std::string& user, const std::string& profile);
  // The administrators' pulls after a network return or a wake: each
  // running administrator channel with a server time pulls its parent's
  // document once and applies it to every sub-account profile of the parent
  // here. Blocks.
  void checkForAdminPropagatedDataForAllUsers();
  // The administrator channels now running (for tests and traces).
  std::vector<std::shared_ptr<AdminConsoleChannel>> adminChannels() const;
  // The account's propagation channels now running (for tests and traces).
  std::vector<std::shared_ptr<PropagationChannel>> propagationChannels() const;
  // A fresh server time for a table exchange the server refused: the
  // profile's client of that account resets its clock and gives its time;
  // without one, one server-time request for the account. None on failure.
  std::optional<std::string> resetServerTimeForUser(const std::string& user, const std::string& profile);
  // The account's dashboard log list over the profiles of its running
  // clients (each read with its user's rights); none without logs. Blocks.
  std::optional<std::string> logListOf(const ConnectedChannels& client);
  // The stored (scrambled) password of the client's login details, read
  // with its profile user's rights and no link followed; none when the
  // details are unreadable, not for remote management, name another account
  // or hold no password.
  std::optional<std::string> storedPasswordOf(const ConnectedChannels& client) const;
  // The table transport of the web-socket flow's clients.
  std::shared_ptr<const TableTransport> tables() const { return tables_; }
  // The pull of everything after a network return (`reachable` NO) or a
  // wake (`awake` NO): nothing when both are YES or the network is down;
  // otherwise queued on the work queue.
  void pullPropagatedDataForAllUsersAndPropfiles(bool reachable, bool awake);
  // Waits until the background work (resets, alive loops) is idle; for tests.
  void waitForBackgroundWork();

 private:
  enum class Pass { StartUp, Reset, Enable };
  std::vector<std::shared_ptr<ConnectedChannels>> clients() const;
  DaemonRunState* runState(const char* member);
  bool canBuildClients(const char* member) const;
  std::optional<RemoteProfile> profileNamed(const std::string& profile) const;
  std::optional<Value> loginDetails(const RemoteProfile& profile) const;
  // The start-up steps of one profile; `user` the account a reset names ("" any).
  // `currentGroups`: a reset's, the replaced client's user groups.
  void bringUp(const RemoteProfile& profile, Pass pass, std::set<std::string> currentGroups = {});
  void perProfilePass();
  // True (and traced) when the layer stopped: the pass asks and builds
  // nothing more after `step`.
  bool stoppedAt(const std::string& step, const std::string& user, const std::string& profile) const;
  void deferredPass();
  void dropClientOf(const std::string& profile, bool traced);
  void createConnectedChannel(ClientParams params);
  // The first write-out of a new client's server copy: its log list first.
  void uploadFirstDataWithLoginPlist(const std::string& profile);
  // The account's dashboard log list over its profiles' clients, queued on
  // `client`'s server copy as its "Log" entry.
  void queueLogListOf(ConnectedChannels& client);
  std::shared_ptr<AdminConsoleChannel> adminChannelOf(const std::string& parent) const;
  // Whether the profile's keep-alive file exists (read with its user's rights).
  bool keepAliveMarkerOf(const std::string& profile) const;
  // The lock of one profile's resets, enables and start-up steps.
  std::shared_ptr<Mutex> profileLock(const std::string& profile);
  void post(const std::string& name, const Value& object);
  // Forgets the clients the registry no longer holds.
  void forgetUnregisteredClients();
  // The account's profiles whose remote clients run.
  std::vector<std::string> runningProfilesOf(const std::string& user) const;
  // Stops the account's first propagation channel; true when there was one.
  bool stopPropagationChannelOf(const std::string& user);
  void dispatchOperationRequest(OperationStartRequest request);
  // "EnableDisable": by the profile's keep-alive marker, the switch off (the
  // account-status entry, the client stopped 10 s later) or on; each runs on
  // the work queue.
  void switchRemoteManage(const std::shared_ptr<ConnectedChannels>& client, const Value& details);
  void switchOff(const std::shared_ptr<ConnectedChannels>& client);
  void switchOn(const std::shared_ptr<ConnectedChannels>& client, const Value& details);
  // The account-status entry of the server copy ("hiddenFlag" only when hidden).
  static std::string accountStatusEntry(bool disable, bool block, bool hidden);
  // One server-time request for a client whose time the server refused: the
  // profile's login details read again (they must still name the account the
  // daemon binds to it), the token of the reply.
  std::optional<std::string> freshServerTimeFor(const std::string& user, const std::string& profile);

  Services services_;
  // The administrator channels and pulls: a class of its own working on the
  // channels below through its reference to this layer. Made by the
  // constructor; held before the queues, so that it outlives the work they
  // run for it.
  friend class RemoteAccessAdmin;
  std::unique_ptr<RemoteAccessAdmin> admin_;
  DispatchQueue loop_;
  std::unique_ptr<ComputerRemoval> removal_;
  // The layer's stop. Shared: the clients' server-copy pushes run on the
  // settings store's queue and may outlive the layer.
  const std::shared_ptr<StopSignal> sharedStop_ = std::make_shared<StopSignal>();
  StopSignal& stop_ = *sharedStop_;
  ServerTimeRequester serverTime_;
  RequestGate tokenGate_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Mutex>> profileLocks_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<RestartWindow> window_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::weak_ptr<ConnectedChannels>> clients_ TARSEL_GUARDED_BY(mu_);
  // The propagation channels, one per account; changed under propagationMu_
  // together with the registry's propagation list.
  mutable Mutex propagationMu_;
  std::vector<std::shared_ptr<PropagationChannel>> propagationChannels_ TARSEL_GUARDED_BY(propagationMu_);
  // The browsers' channels and the propagation channels: each a loop that
  // blocks in its requests, so the queues are wide.
  OperationQueue channels_{"remoteChannels"};
  OperationQueue propagationQueue_{"propagationChannels"};
  // The administrator channels, one per parent account, and their servers.
  struct AdminChannel {
    std::shared_ptr<AdminConsoleChannel> channel;
    std::string server;
  };
  mutable Mutex adminMu_;
  std::vector<AdminChannel> adminChannels_ TARSEL_GUARDED_BY(adminMu_);
  OperationQueue adminQueue_{"adminConsoleChannels"};
  // The web-socket flow: one I/O thread for every remote socket, the serial
  // queue of their callbacks and timers, and the table transport over them.
  DispatchQueue socketQueue_;
  WebSocketIo sockets_;  // after the queue: its thread ends first
  std::shared_ptr<const TableTransport> tables_;
  std::unique_ptr<AccountRecordReader> tableReader_;  // the account rows, over tables_
  // Last: destroyed first, before anything its operations use.
  OperationQueue work_{"remoteWork"};
};

}  // namespace tarsel::remote
