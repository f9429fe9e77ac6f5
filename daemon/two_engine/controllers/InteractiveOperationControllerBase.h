#pragma once
// InteractiveOperationControllerBase: the frame that the interactive online
// backup, local backup and restore controllers share: the account record
// read from the login details, the preference lookups, the engine path and
// proxy of the manager, the hidden-items switch, the throttle key and its
// change, the engine counter and the release of the controller at its end.
// What differs between the three is a row of data (InteractiveControllerMember);
// a controller is a small subclass that adds its start and its callbacks.
//
// Release: the controller tells the daemon core that its operation has ended
// once its end has come and its manager is idle (no engine in flight and, as
// the member says, the walk or the restore search over). The test runs on the
// controller's own serial queue, again every 1.0 s of the Clock while it
// fails; the daemon core's call comes from that queue, never from the
// manager's, so the manager may be freed by it.
//
// Threads: the set-up comes from the daemon core's queue; the manager calls
// setEnginesStopped and the callbacks from its own queue. Flags are atomic,
// texts under the controller's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/schedule_logs/logs/SessionLogController.h"
#include "daemon/two_engine/controllers/InteractiveControllerHost.h"
#include "daemon/two_engine/controllers/InteractiveOperationManager.h"
#include "daemon/two_engine/controllers/InteractiveSessionLogging.h"
#include "daemon/two_engine/rsync_protocol/RsyncOperationManager.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ClientOnlineLogController;
class ClientUser;
class DispatchQueue;
class MachineIdentity;
class OperationMachineService;
class TarselDaemonController;

// What the three controllers do differently in the shared frame.
struct InteractiveControllerMember {
  enum class Release {
    WalkDoneAndEnginesStopped,    // backups
    NoSearchAndEnginesStopped,    // restores
  };
  const char* operation;           // the job name reported at the end ("IntBackup", ...)
  bool profileToLogController;     // the session-log controller gets the profile
  bool storesUserType;             // the account type is kept
  bool daemonPreferenceOfUser;     // "daemonPreference": the user's member, else the whole file
  bool storesBandwidthKey;         // the throttle key reported by the manager is kept
  bool tracesRelease;              // the release's trace line
  Release release;
  // Accounts of type 1 are released once their engines stop, walk done or not.
  bool typeOneIgnoresWalk;
  SessionLogMember sessionLogMember;  // which row of the session records
};

inline constexpr InteractiveControllerMember kOnlineBackupMember{
    "IntBackup", true, true, true, true, true, InteractiveControllerMember::Release::WalkDoneAndEnginesStopped, true,
    SessionLogMember::OnlineBackup};
inline constexpr InteractiveControllerMember kLocalBackupMember{
    "IntLocalBackup", false, false, false, false, false,
    InteractiveControllerMember::Release::WalkDoneAndEnginesStopped, false, SessionLogMember::LocalBackup};
inline constexpr InteractiveControllerMember kRestoreMember{
    "IntRestore", false, false, false, false, false, InteractiveControllerMember::Release::NoSearchAndEnginesStopped,
    false, SessionLogMember::Restore};

// What the Time Machine attribute step of a finished backup is handed.
struct TimeMachineAttributeRequest {
  std::string userName;
  std::string profile;
  std::string computerFolder;
  std::vector<std::string> backupSet;
  std::shared_ptr<const ClientUser> user;
  std::string listRoot;  // "<the account's root-owned folder>/TimeMachine/"
  std::int32_t accountType = 0;
  // A local backup's lists go onto its drive, to the run's destination folder
  // on it (the manager's destination path); an online backup's to the account.
  bool localBackup = false;
  std::string destinationPath;
  std::string deviceID;  // the manager's, for a de-duplicating account
};

struct InteractiveControllerServices {
  Clock* clock = nullptr;                               // required: waits, the release timer, times
  std::shared_ptr<const Accounts> accounts;             // required: the path catalog, the profile's user
  std::shared_ptr<const MachineIdentity> machine;       // required: the computer folder's default name
  // Required: the daemon core the controller is handed through
  // setMainController, as the controller uses it.
  std::function<std::shared_ptr<InteractiveControllerHost>(TarselDaemonController*)> hostFor;
  // The start and end records: one object per controller (it keeps the run's
  // session file), made by `makeSessionLogging`, or a shared `sessionLogging`
  // (tests). One of the two is required.
  std::function<std::shared_ptr<InteractiveSessionLogging>(SessionLogMember)> makeSessionLogging;
  InteractiveSessionLogging* sessionLogging = nullptr;
  // The session-log controller of each operation (its clock is required).
  SessionLogController::Services sessionLog;
  // The manager's services (its own required ones are checked when it is made).
  VexloOperationManager::Services manager;
  // The manager's backup flows; an empty one ends a run that needs it with one failure.
  VexloOperationManager::Flows flows;
  // The manager of the rsync-module accounts (those without the storage
  // marker). Its clock, spawner, accounts, mounts, engine environment and
  // trace are `manager`'s; these are its own, each optional.
  struct Rsync {
    // A tunnel for one run; none: every run goes straight to the module.
    std::function<RsyncOperationManager::Tunnel()> tunnel;
    // The account's free quota in MiB; none, or no figure: the size check is skipped.
    std::function<std::optional<double>(const std::string& account)> freeQuotaMiB;
    // What a chosen folder of a restore holds on the server ("FileName"
    // relative to it, "FileSize"), listed by the request's engine with its
    // rights; none: such a folder is left out, traced.
    std::function<std::optional<Value>(const ClientUser& user, const RsyncOperationManager::FolderSearchRequest& request)>
        folderSearch;
  } rsync;
  // The final status push to the profile's remote management (0 success,
  // 1 failure or over quota, 2 cancelled). None: traced, nothing pushed.
  std::function<void(const SessionLogSubject& subject, int status)> stopInProgressChannel;
  // The Time Machine attribute lists of the backup set. None: traced, skipped.
  std::function<void(const TimeMachineAttributeRequest& request)> backupTimeMachineAttributes;
  // The engine path chosen by the account type ("ExecuterPathDedupVexlo" for
  // types 1 and 2, else "ExecuterPathVexlo"); none: the key table's.
  std::function<std::string(std::int32_t accountType)> enginePath;
  // Where trace lines go; none: the interactive trace log.
  std::function<void(const std::string&)> trace;
  // A local backup's Wi-Fi device tests (the account's destination is the
  // device; the device is the maker's own). None: no destination is the device.
  std::shared_ptr<const OperationMachineService> operationMachine;
};

class InteractiveOperationControllerBase : public VexloBackupRestoreHandlerProtocol {
 public:
  // Throws std::invalid_argument naming a missing required service.
  InteractiveOperationControllerBase(InteractiveControllerServices services, const InteractiveControllerMember& member);
  ~InteractiveOperationControllerBase() override;
  InteractiveOperationControllerBase(const InteractiveOperationControllerBase&) = delete;
  InteractiveOperationControllerBase& operator=(const InteractiveOperationControllerBase&) = delete;

  // ----- What the manager reads -----
  std::string profile() const override;
  std::shared_ptr<const ClientUser> UserObject() const override;
  const TSSupportFileManager& FileManager() const override { return files_; }
  void setEnginesStopped(bool started) override;
  void setMEnumerationDone(bool done) override { enumerationDone_ = done; }
  bool EnableExcludeHiddenFiles() const override;
  void bandwidthThrottleValueDidChanged(const std::string& value, const std::string& key) override;

  // ----- The frame family -----
  void frameSetMainController(TarselDaemonController* controller);
  void frameSetProfileName(const std::string& profile);
  // The drive the path catalog names for a restore from a drive (set up
  // before the run starts).
  void frameSetDestinationDrive(const std::string& drive) { files_.setDestinationDrive(drive, false); }
  // Fills the account record from the login details of `user` (nothing when
  // they cannot be read).
  void frameSetUserDetails(const std::string& user);
  Value getPreferencesSettingForUser(const std::string& user) const;
  // "/" + the computer folder of the multiple-computer file, else of the machine name.
  std::string mpcName() const;
  // The manager of this account's kind: the two-engine manager for a
  // storage-service account, else the rsync-module one. Throws
  // std::invalid_argument naming a missing required service.
  std::unique_ptr<InteractiveOperationManager> makeManager();
  // The manager's engine path (and, for the proxy, the manager's own setting).
  void setUserAndProxyToObject(InteractiveOperationManager& manager) const;
  // Stores a new throttle value (a whole number 0-100) under the key the
  // manager reported, in the daemon preference file under its lock.
  // Anything else is refused with a trace line.
  void frameBandwidthThrottleChange(const Value& value);
  // Ends the controller's life: at once when the manager is idle, else by
  // the 1.0 s release timer. Later calls do nothing.
  void deleteControllerObj();

  int enginesStopped() const { return enginesStopped_.load(); }
  bool enumerationDone() const { return enumerationDone_.load(); }
  std::string currentBandWidthKey() const;
  bool isVexloUser() const { return isVexloUser_.load(); }
  std::int32_t userType() const { return userType_.load(); }
  std::string userName() const;
  std::shared_ptr<ClientOnlineLogController> onlineLogController() const { return logController_; }
  bool released() const { return released_.load(); }

 protected:
  // Sends a "Progress" message of this controller's operation.
  void sendProgress(const std::string& state, const Value& data, bool toProfileOnly = false);
  void trace(const std::string& line) const;
  InteractiveControllerHost* host() const { return host_.get(); }
  const InteractiveControllerServices& services() const { return services_; }
  Clock& clock() const { return *services_.clock; }
  // A plist dictionary or array of a file another user can write (no links,
  // regular, size cap); none when unreadable.
  static std::optional<Value> readUserPlist(const std::string& path);
  // The daemon preference file's member of the account, else the whole file.
  Value daemonPreferencesOfUser() const;
  // The subject of the session-log records, as it stands now.
  SessionLogSubject sessionLogSubject(const std::string& sessionLogPath, std::int64_t totalFileCount) const;
  // The run's session log (its summary and error list lie beside it); empty
  // until the run has one.
  virtual std::string sessionFilePath() const = 0;
  // The session log's time stamp and the wall-clock form its lines show.
  std::string sessionTime() const;
  std::string wallTime() const;
  // One line appended, with the user's rights, to the session log, its
  // ".summary" or its "_info" error list; a failed write is traced.
  void sessionLine(const std::string& line) const;
  void summaryLine(const std::string& line) const;
  void errorLine(const std::string& line) const;
  // One line of the operation messages of the account's log controller.
  void operationMessage(const std::string& line) const;
  // The manager is idle for the release; a restore adds its search.
  virtual bool searchRunning() const { return false; }
  // The job's name in its messages and at its end (a restore from a drive
  // ends under the name it was recorded with).
  virtual std::string operationName() const { return member_.operation; }
  // The job's name in its "Progress" messages (the operation's own by default).
  virtual std::string progressOperation() const { return operationName(); }
  // The last step before the daemon core is told (the manager's pending
  // work is cancelled). Runs on the release queue.
  virtual void beforeFinish() {}
  // Stops the release queue (a subclass's destructor calls it first, so no
  // release test runs while the subclass is being taken apart).
  void shutDownRelease();

  // ----- What the online and the local backup share -----
  // The counts a backup's end reports; `dedupInSync`: the files a
  // de-duplicating account found on the server count as already present.
  struct BackupCounts {
    std::int64_t considered = 0, already = 0, succeeded = 0, failed = 0;
    std::uint64_t bytes = 0;
  };
  static BackupCounts backupCountsOf(InteractiveOperationManager& manager, bool dedupInSync);
  // The day's record of a backup's end at `end`: `opType` names the backup,
  // `totalFiles` the files it considered.
  SessionInformation backupDayRecord(const BackupCounts& c, const std::string& end, const std::string& opType,
                                     std::int64_t totalFiles) const;
  // The notes of a backup's end: drives of the set that were missing, and
  // files of the set the exclusions kept out.
  static constexpr const char* kDrivesNote =
      "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";
  static constexpr const char* kExcludedSummary =
      "Some of the files/folders selected for backup may have been excluded from the operation. To view excluded "
      "files / folders, go to the \"Exclude Files / Folders from backup\" section of Settings tab in Tarsel "
      "application.\n";
  // The database manager's account of the profile's user: names, passwords,
  // servers and key (the caller adds the server type, the computer folder
  // and a destination).
  TarselDBManaging::DBAccount userDBAccount() const;
  // A backup's manager set up as both backups have it: the account type, a
  // relative operation from "/" into `destination`, its work files in the
  // account's root-owned folder (never in the home), a two-engine manager's
  // flows, fresh temporary files, not cancelled, the engine path and proxy.
  void setUpBackupManager(InteractiveOperationManager& manager, const std::string& destination);
  // The run's session log named in the session folder's "Backup", then the
  // manager started on `set`.
  void startManagerBackup(const std::vector<std::string>& set);
  // The requests of a running backup, passed to its manager.
  void stopBackup();
  void pauseBackup();
  void resumeBackup();
  void passVolumeUnmount(const std::string& volumePath);
  Value pauseStateInfo() const;
  std::string backupSessionFile() const;
  // The manager's pending work cancelled before the release.
  void cancelManagerPending();
  // The session log's first lines: the version, the user, `start`, the
  // backup `location`, the backup `set`, the throttle settings and the
  // manager's throttle value.
  void writeSessionHeader(const std::string& start, const std::string& location, const std::vector<std::string>& set,
                          InteractiveOperationManager& manager) const;
  // A manager's progress record: marked "showPercentage" once the size is
  // known; kept as the pause state and sent as "InProgress" at most every
  // 250 ms while the run has not ended.
  void publishProgress(Value& record);
  // The session log's and the operation messages' line of a file sent (not
  // of one found in sync).
  void transferLine(const Value& record);
  // An engine's error text: a missing source goes to the error list, the
  // rest to the session log and the operation messages.
  void backupErrorText(const std::string& message);
  void backupRetrying();
  // The final status push to the profile's remote management (0 success,
  // 1 failure or over quota, 2 cancelled); none configured: traced.
  void pushStatus(int status);
  // The subject of the session-log records of this run.
  SessionLogSubject subject() const;
  // The Time Machine attribute request of the run (the caller adds what is
  // its own); false, traced: no attribute backup is configured.
  bool timeMachineRequest(TimeMachineAttributeRequest& request) const;

  // The session files are the user's, written with the user's rights (set
  // when the run is set up).
  ProfileFiles profileFiles_;
  std::atomic<bool> enumerationDone_{false};
  std::atomic<bool> isVexloUser_{false};
  std::atomic<std::int32_t> userType_{0};

  // The run state the three controllers share. The manager is made by the
  // start (on the daemon core's queue) and outlives every callback it makes.
  std::unique_ptr<InteractiveOperationManager> manager_;
  // One end closes a run: the first end callback sets it.
  std::atomic<bool> ended_{false};
  std::atomic<bool> isRemoteStart_{false};
  std::atomic<bool> backupPaused_{false}, isRetry_{false}, showPercentage_{false};
  std::atomic<std::int64_t> totalFileCount_{0};
  // When the last "InProgress" went out (the Clock's uptime, in ms).
  std::atomic<std::int64_t> lastProgressUptime_{0};
  // The texts of the run, and a subclass's own.
  mutable Mutex stateMu_;
  Value pauseStateData_ TARSEL_GUARDED_BY(stateMu_);
  std::string sessionFile_ TARSEL_GUARDED_BY(stateMu_);

 private:
  bool idle() const;
  void releaseTick();
  void finish();

  InteractiveControllerServices services_;
  std::shared_ptr<InteractiveSessionLogging> ownSessionLogging_;  // when made by the maker
  const InteractiveControllerMember& member_;
  std::shared_ptr<InteractiveControllerHost> host_;
  TSSupportFileManager files_;
  std::shared_ptr<ClientUser> user_;
  std::shared_ptr<ClientOnlineLogController> logController_;
  // The release tick reads and reschedules through the queue under releaseMu_;
  // shutDownRelease marks the stop under it before letting the queue go, so a
  // tick running on the queue's thread never finds the queue half gone.
  Mutex releaseMu_;
  bool releaseStopping_ TARSEL_GUARDED_BY(releaseMu_) = false;
  std::unique_ptr<DispatchQueue> releaseQueue_;
  std::atomic<int> enginesStopped_{0};
  std::atomic<bool> releaseStarted_{false};
  std::atomic<bool> released_{false};
  mutable Mutex mu_;
  std::string profile_ TARSEL_GUARDED_BY(mu_);
  std::string userName_ TARSEL_GUARDED_BY(mu_);
  std::string currentBandWidthKey_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
