#pragma once
// TarselDaemonController: the daemon's central object. The application start
// makes exactly one; awakeFromNib builds every service of the daemon in a
// fixed order and returns, after which the daemon lives on threads, timers,
// queues and the local socket. The controller owns the daemon-wide state (the
// account it works for, the machine's users, the application file paths),
// serves the local socket (the way in of messages, whose handlers are the
// DaemonMessageHandlers it is handed, and the send operations), runs the
// interactive jobs the main desktop application asks for, and is
// handed to the services of the other layers as their daemon controller.
//
// What it owns, each with its own lock: the run-wide yes/no facts
// (DaemonRunState), the table of monitor connections (MonitorRegistry) and
// the way in of received messages (MessageDispatcher, which hands checked
// messages back; MessageHandlerTable then picks the handler of each among the
// DaemonMessageHandlers the composition root hands it). Its messages to the monitors and clients go out through one
// MonitorMessages (monitorMessages()).
//
// Threads:
//  - awakeFromNib runs on the main thread before the main run loop starts.
//  - Socket events and message dispatch run on the main queue (the
//    services' DispatchQueue), one at a time; delayed work of a handler runs there too.
//  - Blocking follow-ups of a few messages run on the controller's background
//    queue ("global queue").
//  - The send operations, the current-jobs record, OperationFinishedForUser,
//    notifyDaemonWithOpCode and every accessor may be called from any thread.
//
// Ownership: the controller owns its socket server, its queues and its copy of
// the services; it must outlive every service it was handed to. Destroying it
// stops the server and cancels its delayed work (the daemon itself never does).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/accounts/AccountRules.h"
#include "daemon/core/accounts/CurrentJobsFile.h"
#include "daemon/core/DaemonRunState.h"
#include "daemon/core/messages/MessageDispatcher.h"
#include "daemon/core/messages/MessageHandlerTable.h"
#include "daemon/core/messages/MonitorMessages.h"
#include "daemon/core/messages/MonitorRegistry.h"
#include "daemon/core/accounts/ProfileAccounts.h"
#include "daemon/core/controller/TarselApplication.h"
#include "daemon/core/services/DaemonServices.h"
#include "daemon/core/socket/LocalSocketServer.h"
#include "foundation/keys/TarselDaemonFilePaths.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/LoginHistoryService.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/platform_api/PowerSources.h"
#include "foundation/protocol/BackupRestoreRequest.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/users/User.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Value.h"

namespace tarsel {

// Why the daemon ends. It has no orderly shutdown; the service manager starts
// it again.
enum class DaemonExitReason {
  Uninstall,            // the uninstaller asked for it: status 0
  SessionSwitch,        // a user recorded as logged out is back at the console: status 0
  TimerException,       // a timer body failed: non-zero, so the restart is visibly a failure
  SocketUnavailable,    // the local socket could not be opened: non-zero
};
int exitStatusFor(DaemonExitReason reason);

// Whether the internet can be reached now (the start-up's reachability test).
class InternetReachabilityService {
 public:
  virtual ~InternetReachabilityService() = default;
  virtual bool isActiveInternetAvailable() const = 0;
};

// How the daemon ends: the process exits with a status (after the traces are
// flushed).
class ProcessExitService {
 public:
  virtual ~ProcessExitService() = default;
  virtual void exitProcess(int status) = 0;
};

class TarselDaemonControllerRequests;
class TarselDaemonControllerStartup;

class TarselDaemonController final : public LocalSocketServerDelegate,
                                     public TarselApplicationDelegate,
                                     public CoreOperationsDaemon,
                                     private DaemonMessageHandler {
 public:
  // The machine's parts the controller stands on; the other layers' services
  // come apart, as DaemonServices.
  struct Services {
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const ConsoleUser> consoleUser;
    std::shared_ptr<const MachineIdentity> machine;  // none: no machine identifier check
    std::shared_ptr<const PowerSources> power;       // none: no battery
    std::shared_ptr<const MountTable> mounts;        // none: no volumes
    Clock* clock = nullptr;                          // required
    DispatchQueue* mainQueue = nullptr;              // required: the program's main queue
    UserDS* registry = nullptr;                      // required: the program's user registry
    NotificationCenter* notifications = nullptr;     // required: the program's notification centre
    // The user named by the login history when nobody is at the console;
    // none: no fallback.
    std::shared_ptr<const LoginHistoryService> loginHistory;
    // None: unknown (not reachable).
    std::shared_ptr<const InternetReachabilityService> internet;
    std::shared_ptr<ProcessExitService> exit;  // none: _exit(2)
    // The folder holding the key table and the language folders ("<lang>.lproj").
    std::string resourceFolder;
  };

  TarselDaemonController(Services controllerServices, DaemonServices services);
  ~TarselDaemonController() override;
  TarselDaemonController(const TarselDaemonController&) = delete;
  TarselDaemonController& operator=(const TarselDaemonController&) = delete;

  // ===== Start-up ============================================================
  void awakeFromNib();
  void loadAppFilePath();
  void getMacUsers();
  void deleteAPICallInfoFile();
  void truncateSessionLogs();
  void moveBackupSetPlistFilesToPath(const std::string& path);
  void deleteTempFolders();
  void removeThinClientDetailsPlist();
  void createThinClientDetailsPlist();
  void initiateConnections() {}
  // Loads the current account from a login-details dictionary.
  void setUserData(const Value& loginDetails);
  // The console user's last-login details (empty dictionary when none).
  Value getActiveUserDetails() const;
  // Stops everything of one account in one profile.
  void stopAllOperationsForUser(const std::string& user, const std::string& profile);
  void updateLoginDetailsForUser(const std::string& user, const std::string& profile,
                                 const std::string& parentRemoteManageIp);
  // Operation name -> number text ("Backup" -> "1").
  const std::map<std::string, std::string>& mOperationTypeDictfunc() const { return mOperationTypeDict_; }
  // The daemon's path catalog (codes 0-117).
  std::string pathForApplicationFile(std::int32_t code) const { return paths_.pathForApplicationFile(code); }
  const TarselDaemonFilePaths& filePaths() const { return paths_; }

  // Ends the daemon (traced and flushed first).
  void terminateDaemon(DaemonExitReason reason, const std::string& why);

  // ===== Private-key checksum files ==========================================
  // The digests a local run compares before it lets the engine assume the
  // default key, for `account` in the current account's folders (catalog
  // codes 111 and 60): the one helper the operation managers use
  // (EncryptionKeyChecksums.h). Any thread.
  static std::string md5HashOfFilePath(const std::string& path);
  static std::string md5HashOfString(const std::string& text);
  void createTempCheckSums(const std::string& account) const;
  bool validateCheckSums(const std::string& account) const;

  // ===== The account object and the private key ============================
  // Fills `target` from the login details of account `user` in `profile` (no
  // profile, or "None": the console user). A profile without a home folder, an
  // unsafe account name or a missing login-details file leaves `target`
  // unchanged. Each caller brings its own object: the daemon serves many
  // accounts, so no process-wide one exists to fill. Any thread.
  void buildUserObject(const std::string& user, const std::optional<std::string>& profile, AccountRecord& target);
  // The account's stored private key, unscrambled ("" when there is none);
  // records in runState() whether the key is kept in its encoded form. Never
  // traced. Any thread.
  std::string privateKeyValueForUser(const std::string& user);
  // Writes the unscrambled key to a new file of root's folder of the account
  // ("<time>_k.txt", mode 0600, owned by the daemon) and returns its path; ""
  // (with a trace line) when the account has no stored key or the folder is
  // not the daemon's own. Two calls never share a file. The caller removes it
  // with deletePvtKeySessionFile as soon as the engine has read it.
  std::string pvtKeySessionFileForUser(const std::string& user);
  // Removes a file that pvtKeySessionFileForUser made; any other path (a
  // link, a folder, another name) is left alone. True when one was removed.
  bool deletePvtKeySessionFile(const std::string& path);
  // The Mac user the daemon's current operation works for ("" when none).
  std::string currentDaemonOperationProfile() const;
  void setCurrentDaemonOperationProfile(std::string profile);

  // ===== Local socket ========================================================
  // Opens the server (retrying with pauses) and writes the port file.
  Status initializeTCPServer();
  std::uint16_t serverPort() const { return server_.port(); }
  void socketDidAcceptNewSocket(const std::shared_ptr<LocalSocketConnection>& connection) override;
  void socketDidReadMessage(const std::shared_ptr<LocalSocketConnection>& connection, const Value& message) override;
  void socketDidDisconnect(const std::shared_ptr<LocalSocketConnection>& connection) override;
  std::vector<std::shared_ptr<LocalSocketConnection>> connectedSockets() const;

  // The handlers of the messages the dispatcher lets in; set by the
  // composition root before the socket opens, and must outlive the
  // controller. A message let in before: traced and skipped.
  void setMessageHandlers(MessageHandlers* handlers) { handlers_ = handlers; }

  // Handles one received message (main queue). `connection`: the one it came
  // on; null for a message made inside the daemon, which acts as root.
  void didReceiveIPCMessage(const Value& type, const Value& data,
                            const std::shared_ptr<MonitorConnection>& connection);

  // The messages to the monitors and clients (any thread).
  MonitorMessageService& monitorMessages() override { return messages_; }
  void postLogMsgToMonitor(const std::string& opType, const std::string& action, const std::string& status,
                           const std::optional<std::string>& startTime, const std::string& endTime);
  // The job the log message describes: its file total and log file.
  void setJobLogDetails(std::int64_t totalFileCount, const std::string& logFilePath);
  void UserpauseState(const std::string& user);
  void UserRetryState(const std::string& user);
  void sendScanningStatus(const std::string& backupsetType, const std::string& profile, const std::string& user,
                          bool shouldStop, bool isDBUpdate);
  void changeScanningLabel(const std::string&, const std::string&) {}
  void updateUI(const Value& details);

  // ===== Requests of the main desktop application ===========================
  // The request as read at the door (BackupRestoreRequest::fromValue).
  void checkForBackup(const BackupRestoreRequest& request);
  void writeDaemonJobforUser(const std::string& user, const std::string& jobType, const std::string& profile);
  void OperationFinishedForUser(const std::string& user, const std::string& jobType, const std::string& profile);
  void notifyDaemonWithOpCode(const std::string& opCode, const std::optional<Value>& backupSet,
                              const std::string& user, const std::string& profile) override;
  CurrentJobsFile& currentJobs() override { return currentJobs_; }

  // ===== Notification details, texts, schedules =============================
  Value constructDetailsforDesktopNotificationWindowForUser(const std::string& user);
  std::optional<std::string> loadLanguageString(const std::string& key) const;
  bool isScheduleExistForUser(const std::string& name) const;

  // ===== Application object ==================================================
  TarselApplication& application() { return application_; }
  void cancelBackupProcess(TarselApplication& sender) override;
  void showProgress(TarselApplication& sender) override;

  // ===== State shared with the other layers =================================
  std::string gTarselUserName() const;
  std::string guserName() const;
  std::string gServerName() const;
  std::string gUserAtServer() const;
  std::string mConsoleUserName() const;
  // Stores the console user as last seen (the console-user watcher).
  void setPresentConsoleUserName(std::string name);
  std::map<std::string, std::string> homeDirProfile() const;  // home -> Mac user
  void addHomeDirProfile(const std::string& home, const std::string& profile);
  std::map<std::string, Value> incompleteInprogress() const;
  // A message for a profile's monitor, sent when that monitor connects.
  void setMonitorEnableDisable(const std::string& profile, const Value& message);
  std::string CurrentSchedulerUser() const;
  void setCurrentSchedulerUser(std::string user);
  std::string ScheduleOpType() const;
  void setScheduleOpType(std::string type);

  // The daemon's run-wide yes/no facts (network, power, why a backup stops).
  DaemonRunState& runState() { return runState_; }
  const DaemonRunState& runState() const { return runState_; }
  static constexpr std::uint64_t kSizeCalculation = 9999999999999ull;

  // Application file paths resolved by loadAppFilePath (code in the comment).
  std::string applicationFilePathSchedulerProgress() const;  // 63
  std::string applicationFilePathDaemonPreference() const;   // 4
  std::string applicationFilePathLogoutState() const;        // 88
  std::string applicationFilePathRoot() const;               // 2
  std::string applicationFilePathLogsFolder() const;         // 40
  std::string applicationFilePathSchedulerState() const;     // 77
  std::string applicationFilePathUninstall() const;          // 64
  std::string applicationFilePathSchedulerSettings() const;  // 76
  std::string applicationFilePathStatus() const;             // 20
  std::string applicationFilePathLDBFolder() const;          // 78
  std::string applicationFilePathLDBBGFile() const;          // 82
  std::string applicationFilePathMultiplePCState() const;    // 21

  const DaemonServices& services() const override { return services_; }
  UserDS& registry() const override { return *registry_; }
  Clock& clock() const override { return *clock_; }
  DispatchQueue& mainQueue() const override { return *mainQueue_; }
  NotificationCenter& notificationCenter() const { return *notifications_; }
  const Services& controllerServices() const { return controllerServices_; }
  // The account bound to a local user's profile by a confirmed sign-in; any thread.
  std::optional<std::string> boundAccountOfProfile(const std::string& profile) const {
    return profileAccounts_.accountOf(profile);
  }
  // The profiles to which the account is bound by a confirmed sign-in; any thread.
  std::vector<std::string> boundProfilesOfAccount(const std::string& account) const {
    return profileAccounts_.profilesOf(account);
  }
  // Forgets the account bound to a profile (its sign-out).
  void forgetProfileAccount(const std::string& profile) { profileAccounts_.forget(profile); }
  // The monitors' in-progress records and held messages.
  MonitorRegistry& monitorRegistry() { return monitors_; }
  // Continuous protection once the start-up has set it up (null before, or without it).
  std::shared_ptr<ContinuousProtectionControl> continuousProtection() const { return vexloCDPBackupController_; }
  // False once the controller is being destroyed (for work that outlives a call).
  std::shared_ptr<std::atomic<bool>> aliveFlag() const { return alive_; }
  // The home folder of a machine user named as a profile (nullopt for an unsafe name).
  std::optional<std::string> homeOfProfile(const std::string& profile) const;
  // Gives a folder to a profile's user, mode 0755 (the folder must exist).
  void openFolderForProfile(const std::string& folder, const std::optional<std::string>& profile);
  // Runs a task on the main queue after `delay`; cancelled with the controller.
  void performAfterDelay(Clock::Duration delay, std::function<void()> task);
  // Runs a task on the controller's background queue (drained with the controller).
  void runInBackground(std::function<void()> task, const std::string& name);

 private:
  struct AppFilePaths {
    std::string schedulerProgress, daemonPreference, logoutState, root, logsFolder, schedulerState, uninstall,
        schedulerSettings, status, ldbFolder, ldbBGFile, multiplePCState;
  };

  // Start-up helper.
  void publishSharedObj();

  // DaemonMessageHandler: what the dispatcher hands checked messages to.
  void handleScriptCommand(const std::string& type) override;
  bool recordSignIn(std::int32_t number, const Value& data, std::optional<uid_t> peer,
                    std::function<void()> again) override;
  void handleMessage(std::int32_t number, const std::string& type, const Value& data,
                     const std::shared_ptr<MonitorConnection>& connection) override;
  std::optional<std::string> accountOfProfile(const std::string& profile) const override;
  void traceDispatch(const std::string& line) const override;

  // Helpers.
  void messageSkipped(const std::string& type, const char* service);
  // recordSignIn binds the account of a sign-in announced by the profile's
  // own user (or root) once the account service confirms the credentials of
  // the profile's login details (ProfileAccounts, AccountCredentialCheck).
  // The check runs in the background; a user's messages of the claim wait
  // for its answer. claimAnswered (main queue) binds or refuses and hands the
  // waiting messages back.
  void claimAnswered(const std::string& key, const std::string& profile, const ProfileAccounts::Claim& claim,
                     AccountCredentialCheck::Verdict verdict);

  void daemonTrace(const std::string& line) const;
  // The stored private key of an account (nullopt when it has none); records whether it is encoded.
  std::optional<std::string> storedPrivateKey(const std::string& user);

  const Services controllerServices_;
  const DaemonServices services_;
  Clock* clock_;
  DispatchQueue* mainQueue_;
  UserDS* registry_;
  MonitorMessages messages_;
  NotificationCenter* notifications_;
  TarselDaemonFilePaths paths_;
  AccountRules accountRules_;
  CurrentJobsFile currentJobs_;
  ProfileAccounts profileAccounts_;
  DaemonRunState runState_;
  MonitorRegistry monitors_;
  MessageDispatcher dispatcher_;
  TarselApplication application_;
  std::map<std::string, std::string> mOperationTypeDict_;
  std::shared_ptr<ContinuousProtectionControl> vexloCDPBackupController_;  // set at start-up
  MessageHandlers* handlers_ = nullptr;  // set by the composition root
  // The daemon's own client identity and keychain-unlock flag, read at
  // start-up; the daemon's, not any signed-in account's.
  User daemonIdentity_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  mutable Mutex mu_;
  std::string gTarselUserName_ TARSEL_GUARDED_BY(mu_);
  std::string guserName_ TARSEL_GUARDED_BY(mu_);
  std::string gPasswordString_ TARSEL_GUARDED_BY(mu_);
  std::string scriptPassword_ TARSEL_GUARDED_BY(mu_);
  std::string gUserAtServer_ TARSEL_GUARDED_BY(mu_);
  std::string gServerName_ TARSEL_GUARDED_BY(mu_);
  std::string mConsoleUserName_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> homeDirProfile_ TARSEL_GUARDED_BY(mu_);
  // Claims being confirmed (profile, account and credential digest) and the
  // messages waiting for each; claims the service refused or did not answer,
  // not asked again before the time given.
  std::map<std::string, std::vector<std::function<void()>>> claimsInCheck_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, Clock::WallTime> claimsNotConfirmed_ TARSEL_GUARDED_BY(mu_);
  std::string currentSchedulerUser_ TARSEL_GUARDED_BY(mu_);
  std::string scheduleOpType_ TARSEL_GUARDED_BY(mu_);
  std::string currentDaemonOperationProfile_ TARSEL_GUARDED_BY(mu_);
  std::int64_t jobTotalFileCount_ TARSEL_GUARDED_BY(mu_) = 0;
  std::string jobLogFilePath_ TARSEL_GUARDED_BY(mu_);
  AppFilePaths appPaths_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::vector<std::string>>> skippedSteps_ TARSEL_GUARDED_BY(mu_);

  // The parts of the controller that are classes of their own, each working
  // on the state above through its reference to the controller (made by the
  // constructor; declared before the server and the queue, so they outlive
  // the tasks those run).
  friend class TarselDaemonControllerStartup;
  friend class TarselDaemonControllerRequests;
  std::unique_ptr<TarselDaemonControllerStartup> startup_;
  std::unique_ptr<TarselDaemonControllerRequests> requests_;

  // Last, so they stop first: their tasks use the members above.
  LocalSocketServer server_;
  OperationQueue globalQueue_;
};

}  // namespace tarsel
