#pragma once
// ConnectedChannels: the remote client of one profile. It holds the identity
// every exchange with the remote-management server carries, keeps the server
// clock, and runs the polling flow's start: the registration of the computer
// and the account-status check, whose answer goes to the profile's monitor as a
// "RemoteManage" "StartStop" message (kept for a monitor that connects later).
//
// It also keeps the server told that the computer is alive (a push every 25 s
// while switched on) and sends again a last backup status whose delivery
// failed.
//
// The browser monitor (polling flow) asks the account's browser list every
// 10 s. A browser watching this computer and profile gets its three channels
// (progress, request, web console: ProgressChannel, RequestChannel,
// WebSockChannel) and its stale progress displays ended; any active browser
// of the account switches the alive time on and makes sure the account's
// propagation channel runs. A browser whose last announcement lies 300 s or
// more behind the server time loses its channels and the server is told to
// forget it. A refused browser list resets the server time (at once, then
// after 120 s); each active browser of a list looks whether the profile's
// session-log records changed. The client's stop ends a pending poll at once.
// The web-socket flow (ConnectedChannelsWebSocket.cpp) keeps no browser
// channels: it registers the computer in the server's "userinformation" table
// and reads its row back, keeps one notification socket (WebSocketChannel)
// for every console command and reply, keeps the administrator dashboard's
// status of the computer (the status record, ProfileStatusFile, and its alert
// codes) and pushes the adopted device after an adoption. Every table access
// is one web-socket exchange through the table transport (TableTransport).
// Names go lower-cased into the table address and the rows as copies only:
// the client's own names stay as the login gave them.
//
// The server copy (ServerCopyQueue): the client holds the copy queue of its
// profile's documents; a complete copy goes out when the client starts with
// remote management on, when it is switched on, and when a browser of this
// computer and profile appears.
//
// Threads: the clock and the alive-time timer tick on the remote run loop;
// start() and the requests block the calling thread (a queue of the remote
// layer, never the run loop); each alive-time push and the last-status push
// run as operations of the layer's work queue; the browser monitor runs on a
// thread of its own and holds the client only during a round; the browser
// channels run on the layer's channel queue and hold the client weakly. The
// flags and accessors may be used from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/ProxyServices.h"
#include "daemon/core/services/RemoteAccessService.h"
#include "daemon/remote/AccountStatus.h"
#include "daemon/remote/channels/BrowserChannelOwner.h"
#include "daemon/remote/channels/BrowserDocumentPushes.h"
#include "daemon/remote/channels/ChannelRequestHandler.h"
#include "daemon/remote/channels/DeviceInfoReceiver.h"
#include "daemon/remote/long_poll/LongPollChannel.h"
#include "daemon/remote/long_poll/LongPollClient.h"
#include "daemon/remote/long_poll/ServerCopyQueue.h"
#include "daemon/remote/ServerTime.h"
#include "daemon/remote/websocket/TableTransport.h"
#include "daemon/remote/websocket/WebSocketChannel.h"
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "foundation/http/TlsTrust.h"
#include "foundation/http/WebSocketClient.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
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
  // A reset's: the user groups the replaced client's socket knew (web-socket
  // flow), handed to this client's parser until the socket tells them again.
  std::set<std::string> currentGroups;
};

class ConnectedChannelsBrowsers;
class ProgressChannel;

class ConnectedChannels final : public RemoteManagementChannel,
                                public BrowserChannelOwner,
                                public RemoteProgressChannels,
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
    // Optional: where the browsers' channels run (a wide queue of the layer);
    // without it a browser of this computer gets no channels (traced).
    OperationQueue* channels = nullptr;
    // Optional: makes the client's handler of the console's requests, once per
    // client, on the first request (the factory may keep the client weakly,
    // never strongly). Without it each request is traced and dropped.
    std::function<std::shared_ptr<ChannelRequestHandler>(ConnectedChannels& client)> requestHandlers;
    // Optional: hands a dashboard start to the operation pipeline (the
    // caller completes it and queues it on the daemon's main queue); without
    // it the start is traced and dropped.
    std::function<void(const OperationStartRequest& request)> coreOperations;
    // Optional: makes sure the account's propagation channel runs (started
    // once per account); without it the channel is traced as not started.
    std::function<void(const ConnectedChannels& client, const std::string& browserId)> propagation;
    // Optional: takes the account's device list; without it the list is
    // traced and dropped.
    std::shared_ptr<DeviceInfoReceiver> devices;
    // Optional: the settings store that builds the server copy's documents
    // and sends them (asked when a copy is due: the program makes it after
    // the remote layer); without it, or while it answers none, no copy is
    // made (traced).
    std::function<std::shared_ptr<const persistentStorageReadWrite>()> settingsStore;
    // Optional: the program's stop, which ends the server copy's pushes under
    // way and those not yet sent (they outlive the client); without it they
    // run their course.
    std::shared_ptr<StopSignal> programStop;
    // Optional: a fresh server time for the client's account and profile
    // (one server-time request, the token of its reply; none without one).
    // Without it a refused server time is traced and the clock runs on.
    std::function<std::optional<std::string>(const std::string& user, const std::string& profile)> freshServerTime;
    // Optional: whether the profile's session-log records are to be listed
    // for the dashboard again (none, or one changed within the last 10 s:
    // LogChangeWatch, with the profile user's rights). Without it the log
    // watch after a browser list is traced as skipped.
    std::function<bool(const std::string& profile)> logsChanged;
    // Optional: queues the account's log list on the client's server copy;
    // without it the queueing is traced as skipped.
    std::function<void(ConnectedChannels& client)> queueLogList;

    // Optional: the adoption hand-over of the client's profile (its record
    // announced, the adopted computer's documents pulled, the record
    // removed), run at the end of the start; without it the hand-over is
    // traced as skipped.
    std::function<void(const std::shared_ptr<ConnectedChannels>& client)> adoptionHandOver;

    // --- The web-socket flow ---
    // Optional as a group: without the I/O thread, the serial queue of the
    // sockets' callbacks and timers, or the table transport, a client of the
    // web-socket flow starts nothing (traced).
    WebSocketIo* webSocketIo = nullptr;
    DispatchQueue* webSocketQueue = nullptr;
    std::shared_ptr<const TableTransport> tables;
    TlsTrust webSocketTrust;  // the roots the servers' chains must end in
    // Optional: the parser of the notification socket's messages (made once
    // per channel; it may keep the client weakly, never strongly); without it
    // the channel traces and drops every message.
    std::function<std::shared_ptr<WebSocketMessageHandler>(ConnectedChannels& client)> webSocketParser;
    // Optional: where "logOperationStatus" is observed (and "LastActivity"
    // posted after a nickname change), and, in the polling flow,
    // "reregisterForAccountDashboard" (the computer was renamed: it registers
    // again); without it the dashboard status is sent only when asked
    // directly and a rename shows with the next registration.
    NotificationCenter* notifications = nullptr;
    // Optional: this computer's name now, read before each registration (a
    // renamed computer shows its new name); without it the name given at
    // creation stays.
    std::function<std::string()> currentMachineName;
    // Optional: whether the profile's "KeepAlive" marker exists (without it:
    // present) and whether the profile is blocked (without it: not).
    std::function<bool(const std::string& profile)> keepAliveMarker;
    std::function<bool(const std::string& profile)> blocked;
    // Optional: whether the account de-duplicates ("dedup" of the row);
    // without it "no".
    std::function<bool(const std::string& user, const std::string& profile)> dedupUser;
  };

  ConnectedChannels(Services services, ClientParams params);
  ~ConnectedChannels() override;

  // RemoteManagementChannel
  std::string userName() const override { return params_.userName; }
  void setStopOperation(bool stop) override;

  const std::string& profileName() const { return params_.profileName; }
  const std::string& serverIP() const { return params_.server; }
  const std::string& port() const { return params_.port; }
  const std::string& macID() const { return params_.machineId; }
  // This computer's name as last registered (see Services::currentMachineName).
  std::string machineName() const;
  bool shouldFollowPollingFlow() const { return params_.pollingFlow; }
  bool stopOperation() const { return stop_->stopped(); }
  bool disableState() const { return disable_.load(); }
  // Marks remote management switched off without registering anything (a
  // console's stop in the web-socket flow, which then stops the socket).
  void setDisableState(bool on) { disable_ = on; }
  bool isRemoteAccessStarted() const { return started_.load(); }
  // The account name of the requests: the parent when there is one.
  std::string getAname() const { return params_.parentName.empty() ? params_.userName : params_.parentName; }
  // The encoded server time ("" without a clock).
  std::string encodedServerTime() const;
  ServerClock* serverClock() { return clock_.get(); }

  // Starts the flow (the end of the configuration). Without a server time the
  // client stays idle.
  void start();
  // The adoption hand-over (the start's last step; also after a login).
  void pushDeviceInfoAndPullAllSettingsOnBucketAdoption();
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
  bool isNetworkReachable() const override { return reachable_.load(); }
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

  // --- The web-socket flow (blocking members: never on the sockets' queue) ---
  static constexpr const char* kRowVersion = "vexlo006";
  static constexpr int kRepeatedStatus = 1001;   // a status sent again after a reconnection
  static constexpr int kStatusInProgress = 1;    // an operation still running
  static constexpr int kDevicePushAttempts = 3;
  static constexpr auto kDevicePushPause = std::chrono::seconds(2);
  // Opens the profile's notification socket (a previous channel whose socket
  // is down is let go; one still up is closed first) and observes
  // "logOperationStatus".
  void startWebsocketChannel();
  // Closes it for good (no reconnect) and stops observing.
  void stopWebsocketChannel();
  std::shared_ptr<WebSocketChannel> webSocketChannel() const;
  // The user groups its socket's parser knows (none without one).
  std::set<std::string> groupNames() const;
  // Writes the registration record (none: the default one) into
  // "userinformation", clears the removed-computer record and reads the row.
  void registerMacUsingWebSocketConnectionWithDictionary(std::optional<Value> record);
  // The registration record: the default, or that of switching on or off.
  Value registrationRecord(std::optional<bool> enabled) const;
  // The account row as read; none without an answer.
  std::optional<Value> getAccountStatusUsingWebSocketConnection();
  // "wss://server:port/ws/vexlonotifydb/<account>/" from lower-cased copies.
  std::string fetchWebSocketURLForDBReadWrite() const;
  // The adoption address for an adoption record {"uid", "Profile", ...}.
  std::string createWebsockURL(const Value& adoption) const;
  // Sends the last backup status again (a repeat) when its file exists.
  void updateLastBackupStatusInDashboard();
  // The dashboard status of the computer; an undelivered one (not a repeat,
  // not "in progress") is kept in the last-status file. Blocks.
  void updateBackupStatusInDashboard(const std::string& status, int progress, bool lastActivity);
  // "at": the decoded server time, "_" and the state 0-3.
  std::string getAccountStatusOfProfile(const std::string& profile, const std::string& decodedTime) const;
  // The alert list: Base64 of the JSON list of {"type", "errcode"}; "" for none.
  std::string getAlertsForProfile(const std::string& profile) const;
  // A "logOperationStatus" notice of this client's profile or account.
  void logOperationStatus(const Value& info);
  // The adopted device to the server (at most kDevicePushAttempts). Blocks.
  void pushDeviceInfoViaWebsocketOnMachineAdoptForDevice(const Value& adoption, int attempt);
  // The adopted computer's documents from the server's tables (the adopted
  // profile and machine id of this account), applied through the
  // notification socket's parser for this client alone. Blocks.
  void pullAllSettingsOnBucketAdoptionForProfileFromDB(const std::string& profile, const std::string& machineId);
  // A push on the notification socket; nothing without one (traced).
  void pushDataForChannel(const std::string& kind, const std::optional<Value>& content);
  // A progress item (`<item .../>`) pushed as the dictionary of its
  // attributes; an item that does not parse is traced and dropped.
  void pushProgressItem(const std::string& item);
  // Lines of `<item .../>` elements as an array of dictionaries of their
  // attributes (the web-socket forms of the log and progress items); lines
  // that do not parse are left out.
  static Value itemsAsDictionaries(const std::string& text);

  // The server copy: queues the complete copy of the profile's documents and
  // writes it out (blocks while the documents are built; the pushes run on
  // the store's push queue).
  void initializePersistence();
  // Writes out what is queued; with `checkAccount`, then the account-status check.
  void updatePersistentStorage(bool checkAccount);
  // The copy queue (made on first use); none without a settings store.
  std::shared_ptr<ServerCopyQueue> serverCopies();
  // Queues the account's log list (DashboardLogList) as the copy's "Log"
  // entry; nothing is written out here. Blocks for the reads.
  void addLogChangesToPersistentQueue();
  // A "logOperationStatus" notice: a backup status of this client's account
  // and profile queues the log list and writes the copy out; any other
  // notice does nothing.
  void updateLogs(const Value& info);

  // --- The browser monitor ---
  static constexpr auto kBrowserThreadSleep = std::chrono::seconds(10);
  static constexpr auto kAuthRetryWait = std::chrono::seconds(120);
  // A browser is inactive when its announcement lies more than this behind.
  static constexpr std::int64_t kBrowserInactiveSeconds = 299;
  // Starts the monitor thread (once); it ends when the client stops.
  void startMonitorThread();
  void startOperatonChannels(const std::string& browserId);
  void removeAllBrowsers();
  // The server refused the client's server time: asks for a fresh one and
  // moves the clock to it (the encoded time follows at the clock's next
  // step). Without a token the caller waits 2 s (ended by the stop). The
  // web-socket flow asks at most once in 120 s. Blocks for the request.
  static constexpr auto kResetFailureWait = std::chrono::seconds(2);
  void resetServerTime();
  // The client's clock as the notification socket sees it.
  std::optional<std::string> serverTimeForSockets() const;
  // The browsers this client serves and their running channels.
  std::vector<std::string> connectedBrowsersList() const;
  std::vector<std::shared_ptr<LongPollChannel>> channelOperations() const;
  // A changed document of the profile, for the browsers' channels: queued on
  // the first web-console channel, whose pushes are then sent on the work
  // queue. False when the client has no browser channel at all (the change
  // then belongs to the server copy).
  bool queueDocumentPush(const DocumentPushRequest& request);
  int authenticationFailures() const { return authFailures_.load(); }

  // BrowserChannelOwner
  std::string channelServerTime() const override { return encodedServerTime(); }
  void receivedCoreOperationMessageWithDetails(const OperationStartRequest& request) override;
  std::shared_ptr<ChannelRequestHandler> requestHandler() override;

  // RemoteProgressChannels
  void replacePendingProgressItems(const std::string& item) override;
  std::optional<std::string> serverTime() const override;
  std::optional<std::string> serverAddress() const override { return params_.server; }
  std::optional<std::string> machineId() const override { return params_.machineId; }
  // The backup-status pushes, sent by the layer's work queue over the
  // client's verified connection (without a work queue: not sent, answered
  // false).
  void handOverBackupStatusPush(const std::string& pathAndQuery) override;
  void sendBackupStatusPush(const std::string& pathAndQuery, std::function<void(bool delivered)> answered) override;
  void appendProgressItem(const std::string& item) override;
  void emptyPendingProgressItems() override;
  // The web-socket flow's status record goes to the account's dashboard row
  // (updateBackupStatusInDashboard on the work queue).
  bool followsWebSocketFlow() const override { return !params_.pollingFlow; }
  void postBackupStatusToDashboard(const std::string& record, bool inProgress) override;

 private:
  std::vector<std::shared_ptr<ProgressChannel>> progressChannels() const;
  void trace(const std::string& line) const;
  void startAliveLoop();
  void stopAliveTimer();
  void queueAlivePush();

  Services services_;
  const ClientParams params_;
  LongPollClient client_;
  // Shared with the browser monitor, which waits on it without holding the client.
  const std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::atomic<bool> disable_;
  std::atomic<bool> started_{false};
  std::atomic<bool> reachable_{true};
  std::atomic<bool> awake_{true};
  std::atomic<bool> aliveOn_{false};
  std::atomic<bool> alivePushing_{false};
  // The browser monitor and the channels of a browser: a class of its own
  // working on the browsers and channels below through its reference to the
  // client. Made by the constructor.
  friend class ConnectedChannelsBrowsers;
  std::unique_ptr<ConnectedChannelsBrowsers> browsers_;
  mutable Mutex mu_;
  std::string nickname_ TARSEL_GUARDED_BY(mu_);
  std::string machineName_ TARSEL_GUARDED_BY(mu_);
  bool reregisterObserved_ TARSEL_GUARDED_BY(mu_) = false;
  // Reads the computer's name again (when it can) and answers it.
  std::string refreshedMachineName();
  void stopObservingRenames();
  RunLoop::TimerId aliveTimer_ TARSEL_GUARDED_BY(mu_) = 0;
  std::unique_ptr<ServerClock> clock_;
  std::atomic<int> authFailures_{0};
  RequestGate resetGate_;
  mutable Mutex browsersMu_;
  std::vector<std::string> connectedBrowsers_ TARSEL_GUARDED_BY(browsersMu_);
  std::vector<std::shared_ptr<LongPollChannel>> channelOps_ TARSEL_GUARDED_BY(browsersMu_);
  // Apart: the factory may ask the client anything.
  Mutex handlerMu_;
  std::shared_ptr<ChannelRequestHandler> handler_ TARSEL_GUARDED_BY(handlerMu_);
  bool handlerMade_ TARSEL_GUARDED_BY(handlerMu_) = false;
  class SocketOwner;
  std::shared_ptr<SocketOwner> socketOwner();
  void postStatus(const std::string& status, int progress, bool lastActivity);
  mutable Mutex socketMu_;
  std::shared_ptr<WebSocketChannel> webSocketChannel_ TARSEL_GUARDED_BY(socketMu_);
  std::shared_ptr<WebSocketMessageHandler> webSocketParser_ TARSEL_GUARDED_BY(socketMu_);
  std::shared_ptr<SocketOwner> socketOwner_ TARSEL_GUARDED_BY(socketMu_);
  bool observing_ TARSEL_GUARDED_BY(socketMu_) = false;
  Mutex copiesMu_;
  std::shared_ptr<ServerCopyQueue> copies_ TARSEL_GUARDED_BY(copiesMu_);
  std::thread monitor_ TARSEL_GUARDED_BY(browsersMu_);
};

}  // namespace tarsel::remote
