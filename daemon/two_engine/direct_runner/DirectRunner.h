#pragma once
// DirectRunner: the daemon's own backup and restore runner of the scheduled
// job (one job at a time, for the daemon's current account). What the daemon
// core's clean-up after a job calls lives here (DirectRunnerService): the
// end-of-run error report, the removal of the job's list folder, the quota
// answer, and the runner's engine runners and per-job collections.
//
// The runner holds the job's state, engines, queues and services; its parts
// work on them, each a class of its own the runner owns and forwards to: the
// entries (DirectRunnerEntry), the job's controls (DirectRunnerControl), the
// engine lists (DirectRunnerLists), the engine starts (DirectRunnerLaunch),
// what follows an engine's end (DirectRunnerCompletion), the restore listing
// (DirectRunnerRestoreListing), the engines' error texts and the end-of-run
// report (DirectRunnerErrors) and the flows' host (DirectRunnerFlowHost).
//
// The end-of-run report turns the run's error texts (kept from the engines'
// error output) and the current account's two engine error files into one
// line per failed file in the daemon's session log, the job's session and
// error log files and the shared online log; it marks the failed files of a
// de-duplicating account in its backup database and corrects the run's
// counters. Each error line is reported and counted once per run however
// often the report runs (a cancel reaches it again); a new job
// (initializeRequiredDictionaryForBackup) starts afresh.
//
// Error text is only log text and a bound database key: no path taken from it
// is opened, moved or removed.
//
// Threads: any thread. The state is one value under one lock; the logs,
// the online log and the database are written after the lock is let go.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/core/services/DirectRunnerService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/ScheduledJobServices.h"
#include "daemon/core/services/SchedulerService.h"
#include "daemon/database/EngineSettingsService.h"
#include "daemon/database/search/SearchControllerDelegateProtocol.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/managers/SecureTunnel.h"
#include "daemon/operations/engine/EngineLineAssembler.h"
#include "daemon/schedule_logs/logs/LogsServices.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/schedule_logs/reports/RemoteDashboard.h"
#include "daemon/two_engine/shared_flows/DatabaseFedFlows.h"
#include "daemon/two_engine/direct_runner/DirectRunnerCompletion.h"
#include "daemon/two_engine/direct_runner/DirectRunnerControl.h"
#include "daemon/two_engine/direct_runner/DirectRunnerEnd.h"
#include "daemon/two_engine/direct_runner/DirectRunnerEntry.h"
#include "daemon/two_engine/direct_runner/DirectRunnerErrors.h"
#include "daemon/two_engine/direct_runner/DirectRunnerFlowHost.h"
#include "daemon/two_engine/direct_runner/DirectRunnerLaunch.h"
#include "daemon/two_engine/direct_runner/DirectRunnerLists.h"
#include "daemon/two_engine/direct_runner/restore/DirectRunnerRestoreListing.h"
#include "daemon/two_engine/direct_runner/DirectRunnerState.h"
#include "daemon/two_engine/dual_engine/VexloWifiZipBatches.h"
#include "foundation/http/ControllerWebRequests.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class BackedUpPathCollector;
class LocalBackupRecords;
class TarselThumbnailManaging;

// What a restore listing's folder search is started with.
struct RestoreFolderSearch {
  bool vexloAccount = false;
  std::string rootPath;         // storage-service: the folder; rsync-module: "<version>/<inner path>/"
  std::string snapshotVersion;  // rsync-module accounts
  std::string parentFolder;     // rsync-module accounts: the inner path
  std::string searchKey;        // "/" for the first folder of a storage-service account, else ""
};

class DirectRunner final : public DirectRunnerService,
                           public SearchControllerDelegateProtocol,
                           private TarselProcessLibController {
 public:
  struct Services {
    Clock* clock = nullptr;      // required
    Spawner* spawner = nullptr;  // required: the engine runners start their engines through it
    // The job and the daemon's account (its name, type and profile); required.
    std::shared_ptr<const ScheduledJobContextService> job;
    // The daemon's one shared online log; required.
    std::shared_ptr<OnlineLogController> onlineLog;
    // The backup database of the account and profile; none: a de-duplicating
    // account's failed files are not marked (each is traced), and the walk
    // carries the backups of the flows fed from it (traced).
    std::shared_ptr<const BackupDatabaseLookupService> backupDatabases;
    // The profile's registered enumeration and what is done with it, for the
    // flows fed from the backup database (the checksum flow waits for a
    // checksum pass a backup started; the database flow makes and runs a
    // fresh one); none: no pass is waited for, the enumeration counts as not
    // running, and an ordinary account's database flow fails its job.
    std::shared_ptr<BackupEnumerationRegistryService> enumerations;
    std::shared_ptr<BackupEnumerationRunService> enumerationRuns;
    // The monitors and clients; none: nothing is sent.
    std::shared_ptr<MonitorMessageService> messages;
    // The scheduler's reports; none: no notification report is sent (traced).
    std::shared_ptr<SchedulerService> scheduler;
    // The local users and their state folders: the profile's user the size
    // run and the engines run as and the restore destination is resolved
    // with, and where the account's cut-off settings are read; none: the
    // engines run with the daemon's rights when it is not root; as root no
    // engine starts and no size run is made (traced: the list passes whole),
    // and no cut-off ends a job.
    std::shared_ptr<const Accounts> accounts;
    // The engines' base environment; none: the daemon's own.
    std::optional<Environment> engineEnvironment;
    // The desktop notification details of an account (quota, plan); none:
    // a notice holds only its type and message.
    std::function<Value(const std::string& account)> notificationDetails;
    // The schedule time of the job; none: the failure record takes the
    // time of the failure.
    std::shared_ptr<const ScheduledJobStateService> scheduledJob;
    // The four below serve the progress of the engines' output records.
    // The local file database's record writer (a local backup's files);
    // none: no record is written.
    std::shared_ptr<LocalBackupRecords> localRecords;
    // The collector of an online backup's backed-up paths; none: they are
    // not marked.
    std::shared_ptr<BackedUpPathCollector> backedUpPaths;
    // The thumbnail manager of an account; none, or an answer of none: no
    // thumbnail is asked for.
    std::function<std::shared_ptr<TarselThumbnailManaging>(const std::string& account)> thumbnails;
    // The profiles' remote-management clients; none: no progress is pushed.
    std::shared_ptr<const RemoteDashboard> dashboard;
    // The monitors' in-progress log entry of a job (the daemon controller's
    // postLogMsgToMonitor); none: no entry is sent (traced).
    std::function<void(const std::string& opType, const std::string& action, const std::string& status,
                       const std::optional<std::string>& startTime, const std::string& endTime)>
        postLogMsgToMonitor;
    // The local file database's shared state (the account's backup details);
    // none: the details are not recorded (traced).
    std::shared_ptr<LDBSharedState> localDatabaseState;
    // Engine launch and load sharing (the profile's rights through accounts).
    // The mounted volumes (a local backup's volume; the roots a restore
    // destination may lie under); none: a local volume counts as mounted.
    std::shared_ptr<const MountTable> mounts;
    // The account's private key text for the engine's key file; none: no
    // key file is written (traced).
    std::function<std::optional<std::string>(const std::string& user)> privateKeyValueForUser;
    // The scheduler's status after a job; none: not cleared (traced).
    std::shared_ptr<JobFollowUpService> followUp;
    // The engines' proxy option; none: "--proxy=" (no proxy).
    std::shared_ptr<const EngineSettingsService> engineSettings;

    // --- Backup-set lists, restore listing and restore lists ---
    // (accounts: the profile's home, its exclusion settings, and the rights
    // the walk reads with; none: the daemon's own rights and the default
    // exclusion rules. mounts: the exclusion rules' mount roots.)
    // Makes the account's private-key file for the engines (root's, 0600,
    // removed after the run) and answers its path, "" when the account has
    // no key; none: no key file (traced).
    std::function<std::string(const std::string& account)> privateKeySessionFile;
    // This computer's name (its folder on the server); none: a root listing
    // that asks for this Mac's folder changes nothing (traced).
    std::shared_ptr<const MachineIdentity> machine;
    // The blocking web requests of the root listing; none: parseURL asks
    // nothing (traced).
    std::shared_ptr<const ControllerWebRequests> webRequests;
    // Starts the server search of one restore folder with the runner as its
    // delegate and answers it; none: selected folders are not searched
    // (traced) and the listing ends with the selected files.
    std::function<std::shared_ptr<SearchControllerBase>(const RestoreFolderSearch&, SearchControllerDelegateProtocol&)>
        startFolderSearch;
  };

  // Throws std::invalid_argument naming a missing required service.
  explicit DirectRunner(Services services);
  ~DirectRunner() override;
  DirectRunner(const DirectRunner&) = delete;
  DirectRunner& operator=(const DirectRunner&) = delete;

  // DirectRunnerService
  void parseError() override;
  void deleteProcessFileList() override;
  bool isQuotaExceededforUser(const std::string& account) override;
  void createEngineRunners() override;
  void releaseRequiredDictionaryForBackup() override;

  // The online backup's variant of the report (parseError hands an online
  // backup to it).
  void parseErrorForOnlineBackup();
  // Logs the folders the backup-set walk could not read, then forgets them.
  void writePermissionDeniedFoldersToLog();
  // Empties the per-job collections and the run's reported lines: a new job.
  void initializeRequiredDictionaryForBackup();
  // Older per-line handler: the missing and unreadable files of one error text.
  void mMVErrorHandling(const std::string& errorText);
  // Keeps an engine's error text for the end-of-run report (engine 1 or 2).
  void ErrorLog(const std::string& errorText, int engine);

  // The job's controls (the daemon core's commands), set by main once both
  // exist; none: the steps that need them are skipped (traced).
  void setJobControls(std::shared_ptr<DirectRunnerJobControls> controls);

  // Classifies a running engine's new error text (engine 1 or 2, its exit
  // status: 0 while it runs).
  void getErrorOfEngine(int engine, const std::string& errorText, int terminationStatus);
  // Classifies an ended engine's whole error file once more.
  void parseErrorFileforEngine(int engine, int terminationStatus);
  // A fatal account text: tells the user why, ends the run, and answers
  // true; false (nothing done) for any other text.
  bool handleCancelAccount(const std::string& trimmedText);
  // The time left in seconds: the one estimate of the transfers
  // (VersionRestoreController's): elapsed x remaining / moved, 5 when that
  // gives nothing positive; never a made-up figure.
  static std::int64_t calculateEstimatedTime(double remaining, double moved, std::int64_t elapsedSeconds);
  // Whether either engine's file list of the run holds the path.
  bool containsFileInBackupList(const std::string& path) const;

  // Quota limit and transfer sizes, and the fatal account end's files. The
  // quota check of an rsync-module account's list: the size run of the
  // engine (one or two) and the cut of its source list to the free quota
  // (mTotalAvailableQuota, MiB; bNoBackup2GBLimit once met).
  void checkforBackupQuotaLimitForEngine(const TarselProcessLib& engine);
  void calculateBackupDataSizeForEngine(const TarselProcessLib& engine);
  double getBackupsetSize(const TarselProcessLib& engine) const;
  void updateTransferFilesForEngine(const TarselProcessLib& engine, double* withAvailableLimit, double withBackupSize);
  // 1 or 2 for the runner's engines, 0 for another runner.
  int engineNumber(const TarselProcessLib& engine) const;
  // A fatal account text during a continuous-protection run: the job's
  // session file goes into the day's continuous-protection log of the
  // console user (appended when that exists, else moved there), with that
  // user's rights, without following a link or replacing a file, and only
  // from inside that user's session-log folder.
  void fileSessionLogUnderContinuousLog(const std::string& sessionFile);
  // One more failed scheduled backup day in the account's repeated-failure
  // record, with the message.
  void writeBackupFailureCountToFile(const std::string& message);
  // Progress of the engines' output records, and the cut-off inside it.
  // The engine runner's output handler: the chunk of engine 1 or 2 is parsed,
  // then the cut-off is checked; chunks of both engines are handled one at
  // a time.
  void updateProgressOfEngine(const std::string& text, int engine);
  // One chunk of engine 1 or 2's output: counts, totals, session-log and
  // online-log lines, local-database records, thumbnail requests, the
  // monitors' "Progress" messages (tag 100) and the remote progress item. A
  // line cut at the chunk's end waits for the chunk that ends it; short
  // lines, lines that are no record and records naming "(null)" are skipped;
  // after a cancel the rest of the chunk is dropped.
  void parseOutput(const std::string& text, int engine);
  // A running backup whose cut-off time of day has come (from 30 s before
  // it) is stopped as a cut-off, once per job: true when this call stopped it.
  bool checkCutOff();
  // Stops both engines and closes the progress display (the caller has set
  // mIsCutoffBackup); the engines' end finishes the job.
  void stopBackupDueToCutoff();
  // Preparation and control of a job (DirectRunnerControl; the tunnel: DirectRunnerTunnel.cpp).
  // A job already runs (a restore, or a backup whose engines run or whose
  // walk goes on): true, and nothing of it is changed. A job left over with
  // no engine and no walk is ended first (the clean-up). The start asks this
  // before it resets anything.
  bool isJobAlreadyInProgress();
  void resetBackupCountVariables();
  // mUserPartialFilenameDictEscaped = the match pattern of every word.
  void patternReformation();
  // The pause control: pauses a running job, resumes a paused one; the
  // throttle files hold "-1" while paused. resetPauseControl: the job starts
  // running, and the reset's own resume sends nothing.
  void pauseResume();
  void resetPauseControl();
  // The user hides the progress: "ShowProgressForScheduledJob" NO in the
  // daemon preferences, and the progress display closes.
  void hideShowProgress();
  // Sets ScheduleOpType of the job and answers the monitors' label of it
  // ("" for a continuous backup).
  std::string setJobLabel();
  // The monitors' in-progress log entry of the job (not for a continuous backup).
  void postInProgressLogEntry(const std::string& label);
  // "Progress" with `phase` ("Start", "SizeCalculated") to every monitor,
  // and to the account's clients once the console's account is the job's.
  void sendProgressNotice(const std::string& phase);
  // "ScheduledBackupStatus" and "SetToolTip" to every monitor (not for a continuous backup).
  void sendStatusNotice();
  // Where the backup lands: this computer's folder of the multiple-Mac state
  // ("MYMAC_MAC" when enabled without a name, written back) or "/".
  void multipleMacFolderForJob();
  // mIsMultipleMacBackup and its folder from the multiple-Mac state.
  void loadMultipleMacBackupState();
  // The backup details of the local file database at a backup's start.
  void recordBackupDetailsForLocalDatabase();
  // The job controls' engine and tunnel clean-ups (traced when none).
  void killPreviousMervoSchRsyncExcutables();
  void cleanExecutables();
  // mIsUseSSL from the daemon's tunnel preference ("SKeyL"; missing: yes).
  void loadUseSSLPreference();
  // The TLS tunnel of an rsync-module account to gServerName, accepting on
  // 127.0.0.1:43721; nothing for a storage-service account.
  void launchStunnel();
  void stopStunnel();
  bool isStunnelRunning() const;
  // ----- Completion, retries and continuation of the engines -----
  // DirectRunnerService: the quota texts (once per job; none for a business account).
  bool hardLimitReached() override;
  std::string cleanUpStatus() override;
  void writeHardLimitDetailsToLogSendnotification() override;
  void writeQuotaExcededDetailsToLogSendnotification() override;
  // Whether the run's in-sync list, or the engine's (1 or 2) file list, holds
  // the path; read under the lock the progress writes them under.
  bool containsFileInSyncList(const std::string& path) const;
  bool containsFileInBackupFileLists(const std::string& path, int engine) const;
  // The next written list of the normal pass (or of the small-file pass) to
  // the engine that ended: true when a list was handed over and the engine
  // started on it. The pass's counter moves on either way.
  bool continueBackupOrRestoreForEngine(TarselProcessLib& engine);
  bool continueBackupOrRestoreForEngine_ForLessThan3MB(TarselProcessLib& engine);
  // Whether a written list of the current pass still waits for an engine.
  bool IsContinueBackupOrRestoreForEngineRequire(TarselProcessLib& engine) const;
  // An engine (1 or 2) reported a record: it no longer shows as retrying, and
  // its retry request goes unless its retry is on its way.
  void engineReported(int engine);
  // Backup-set list files, restore listing and restore lists.
  // The walk of the backup set into numbered lists of 950 paths, the engines
  // started on the first list of each (on the caller's thread).
  void writeBackupsetObjectsToFile(const std::vector<std::string>& entries);
  // The number of the next list of the main series (`small`: of the small-file
  // pass). It counts as written once listWritten() has been called for it,
  // whether or not its file could be written, and for every number before it.
  std::int64_t numberNextList(bool small);
  void listWritten(std::int64_t number, bool small);
  // Writes main-series list `number` and starts engine 1 or 2 on it when that
  // engine has not started in this run.
  void writeBackupSetList(const std::vector<std::string>& entries, std::int64_t number, std::int64_t engine);
  // Writes one list file into the list folder; false when it was not written.
  bool writeFile(const std::string& fileName, const std::string& contents,
                 const std::optional<std::string>& parentFolder = std::nullopt);
  static std::int64_t CheckArray(const std::vector<std::string>& entries, const std::string& path);
  // Asks the listing service for a folder; a listing of "/" decides this
  // Mac's folder (remoteListingRoot).
  void parseURL(const std::string& serverPath);
  void remoteListingRoot(const std::string& reply);
  // The restore set (an array of {"FileType", "FileName", "fileSize"}) into
  // lists; the first selected folder's search started.
  void writeRestoreSetObjectsToFile(const Value& restoreSet);
  void searchDidStart(SearchControllerBase& controller) override;
  void searchDidReceiveData(const Value& entries, SearchControllerBase& controller) override;
  void searchDidFinishSuccessfully(SearchControllerBase& controller) override;
  void searchDidFailWithError(const std::string& error, SearchControllerBase& controller) override;
  void searchDidCancel(SearchControllerBase& controller) override;
  void searchDidRetry() override {}
  void writeRestoreSetToOperationFiles(std::vector<std::string> paths);
  void writeRestoreFiles(const std::vector<std::string>& paths);
  void writeRestoreSet(const std::vector<std::string>& paths, const std::string& parentFolder);
  void writeRestoreSetList(const std::vector<std::string>& entries, const std::string& parentFolder,
                           std::int64_t number, std::int64_t engine);
  // ----- A scheduled restore's start (DirectRunnerEntry) -----
  // Starts the restore of mSelectedRestoreFilePaths, which the caller sets:
  // the job's reset, the restore location and the set checked, the lists of
  // the selected files written and the first selected folder's search
  // started. A job that runs (its engines, its walk or its search) is left
  // alone: the restore does not start.
  void ExecuteRestore();
  // A restore that found nothing to restore: the report with no reason
  // (one blank), the list folder removed, the runner idle. Its two trace
  // lines go to the daemon trace from the listing, else to the scheduler trace.
  void endEmptyRestore(bool fromListing);

  // The state, read or changed as one value under the lock.
  DirectRunnerState state() const;
  template <typename F>
  void updateState(F&& change) {
    MutexLock lock(mu_);
    change(state_);
  }
  // The engine runners (null before createEngineRunners).
  TarselProcessLib* mEngineOne() const;
  TarselProcessLib* mEngineTwo() const;
  // Either engine runs a process now.
  bool anyEngineRunning() const;

  // Engine command lines, launch and load sharing (DirectRunnerLaunch).
  // The engine starts on a written list: rsync-module accounts (engine 1 or
  // 2), handing over to the storage-service start for a storage-service
  // account. Any thread; the engine runs on its runner's thread.
  void fireBackupProcessForEnginge1WithFile(const std::string& listPath);
  void fireBackupProcessForEnginge2WithFile(const std::string& listPath);
  void VexlofireBackupProcessForEngine(int engine, const std::string& listPath);
  // The list hand-overs into the engine's list file.
  void setSourceFileContents(const std::string& listPath, int engine);
  std::string setRestoreSourceFileContents(const std::string& listPath, int engine);
  // The elapsed-time clock: a one-second timer on the runner's queue.
  void startBackUpRestoreTimer();
  void updateBackupRestoreScreenTime();
  void stopBackUpRestoreTimer();
  // "hh:mm:ss" of whole seconds.
  static std::string elapsedTimeText(double seconds);
  // This Mac backs up into a folder of its own (the multiple-Mac state).
  bool isMultipleMacEnabled() const;
  // Restarts an engine (1 or 2) on what its list file holds.
  void processLoadSharingForEngine(int engine);
  void VexloProcessLoadsharing(int engine);
  // Ends the run as failed when neither engine runs and the lists are all written.
  void clearTheBackupStatusDueToErrors(int engine);
  // The local backup's volume is gone: the run ends once with a failure report.
  void endRunForEjectedDestination(bool restart);

  // ----- The Wi-Fi storage device's small files (DirectRunnerFlows.cpp) -----
  // What carries a backup: the walk of the backup set, or one of the flows
  // fed from the account's backup database, the checksum flow of a
  // de-duplicating account (`userType` 1 or 2) or the database flow of any
  // other account. The database-fed flows take online backups whose dedup
  // status lets the enumeration run (`dedupStatusOn`: not "EnumerationStatus"
  // "0"), the database flow none while continuous protection runs.
  enum class BackupFlow { Walk, Checksum, Database };
  static BackupFlow backupFlowOf(std::int32_t userType, bool localBackup, bool continuousProtection,
                                 bool dedupStatusOn);
  // At the start of the backup-set walk: which flow carries the backup is
  // decided and traced; a local backup to the Wi-Fi storage device gets its
  // small-file pass ready. True when the walk is not to be made: the checksum
  // or database flow (DatabaseFedFlows on the runner's own state, lists and
  // engines) carried the backup here, on the list queue.
  bool handBackupToFlows(const std::vector<std::string>& entries);
  // A local backup to the Wi-Fi storage device: the engines back the small
  // files up into the staging folder (tempDestinationPath: the account's
  // root-owned folder's "TempWifvOrodovLocation/<destination name>", lent to
  // the engines' user), and the two-engine flow's zip batches take them to
  // the destination on the device. False (traced) when no staging folder
  // can be made or there is no destination: the small files then go nowhere.
  bool prepareWifiSmallFilePass();
  // One engine line of the small-file pass: a finished small file joins the
  // open zip batch; any other line, or one naming no prepared file, nothing.
  void writeFileDetailsInfileWithOutPutString(const std::string& line);
  // Adds a prepared file with its line (none: only closes) and closes the
  // batch when it is full or `complete` is set; nothing without batches.
  void archiveFileWithName(const std::optional<std::string>& path, const std::string& line, bool complete);
  // `engine` found no list of the small-file pass left: the last batch is
  // closed and the pass's end check starts (once; startSmallPassEndCheck).
  void finishSmallFilePass(TarselProcessLib& engine);
  // Whether a batch is still copied or unpacked (the end check waits).
  bool wifiBatchesPending();
  // Files of the set the last checksum flow's checks and link runs found on the server.
  std::int64_t dedupFilesFoundOnServer() const;
  // The pass is over: the batches go, then the staging and batch folders.
  void endWifiSmallFilePass();

 private:
  // Engine launch helpers the runner's other parts use (DirectRunnerLaunch).
  std::string runnerFile(const char* key) const;
  std::optional<std::optional<ChildCredentials>> engineRights() const;
  Environment engineEnvironment(const char* passwordVariable, const std::string& password) const;
  // The account's storage-service port option ("--port=443" when none is recorded).
  std::string storagePortOption() const;
  // The engines' proxy option ("--proxy=" without proxy settings).
  std::string proxyOption() const;
  // The engine starts, load sharing and the elapsed-time clock (DirectRunnerLaunch)
  // on the runner's state, engines and queue.
  friend class DirectRunnerLaunch;
  std::unique_ptr<DirectRunnerLaunch> launch_ = std::make_unique<DirectRunnerLaunch>(*this);

 private:
  // TarselProcessLibController: the runners' callbacks.
  void updateProgress(const std::string& text, TarselProcessLib& engine) override;
  void getError(const std::string& text, TarselProcessLib& engine) override;
  void processFinishedOfEngine(TarselProcessLib& engine) override;

  std::string errorFilePath(const char* key, const std::string& account) const;
  // The engines' error texts and the end-of-run report (DirectRunnerErrors)
  // on the runner's state, logs and services.
  friend class DirectRunnerErrors;
  std::unique_ptr<DirectRunnerErrors> errors_ = std::make_unique<DirectRunnerErrors>(*this);
  std::shared_ptr<DirectRunnerJobControls> controls() const;

  // ----- Completion, retries and continuation of the engines -----
  // The end notice of an engine, on the runner's queue (the two engines'
  // notices one at a time).
  void engineEnded(TarselProcessLib& engine);
  void sessionLogs(const std::string& daemonText, const std::string& fileText);
  // Runs `task` on the runner's queue after `delay` of its clock (none once
  // the runner is going).
  void onQueue(Clock::Duration delay, DispatchQueue::Task task);
  // The runner's queue (null once the runner is going): the end notices, the
  // retry waits and the elapsed-time timer.
  DispatchQueue* runnerQueue() const;
  std::unique_ptr<DispatchQueue> queue_ TARSEL_GUARDED_BY(mu_);
  std::atomic<bool> closing_{false};
  // What follows an engine's end (DirectRunnerCompletion), on the runner's
  // state, engines and queue.
  friend class DirectRunnerCompletion;
  std::unique_ptr<DirectRunnerCompletion> completion_ = std::make_unique<DirectRunnerCompletion>(*this);
  // The engine lists and the ends of a listing (DirectRunnerLists).
  friend class DirectRunnerLists;
  std::unique_ptr<DirectRunnerLists> lists_ = std::make_unique<DirectRunnerLists>(*this);
  // Backup-set list files, restore listing and restore lists.
  std::string listPath(std::int64_t number, bool smallFiles) const;
  bool prepareListFolder(bool removeFirst);
  void startEngineOn(int engine, const std::string& listPath);
  void writeKeyFile();
  void reportFailedRun(const std::string& notification, const char* reportTrace);
  void endStoppedRun(std::optional<std::int32_t> totalFileCount);  // true: the next folder's search started
  void sendSizeCalculated();
  std::shared_ptr<SearchControllerBase> fetchFiles_ TARSEL_GUARDED_BY(mu_);
  // The restore listing and its list writers (DirectRunnerRestoreListing) on
  // the runner's state.
  friend class DirectRunnerRestoreListing;
  std::unique_ptr<DirectRunnerRestoreListing> restoreListing_ = std::make_unique<DirectRunnerRestoreListing>(*this);
  // A scheduled restore's start: a search given up is let go on the runner's
  // queue, never on the thread of its own callback (which it would free under
  // that callback's feet).
  void releaseSearchLater(std::shared_ptr<SearchControllerBase> search);
  std::vector<std::shared_ptr<SearchControllerBase>> searchesToRelease_ TARSEL_GUARDED_BY(mu_);

  Services services_;
  Clock& clock_;
  mutable Mutex mu_;
  DirectRunnerState state_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineOne_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TarselProcessLib> engineTwo_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<DirectRunnerJobControls> controls_ TARSEL_GUARDED_BY(mu_);

  // Progress parsing: one chunk at a time (taken before mu_); each engine's
  // line cut by a read waits here for its end.
  Mutex progressMu_;
  EngineLineAssembler linesOne_ TARSEL_GUARDED_BY(progressMu_);
  EngineLineAssembler linesTwo_ TARSEL_GUARDED_BY(progressMu_);
  // Lines into the shared online log (into the account's scheduled-job
  // session folder when the log has no session of its own).
  void appendOnlineLogLines(const std::string& account, const std::vector<std::string>& lines);
  // The job's preparation and controls (DirectRunnerControl) on the
  // runner's state and job controls.
  friend class DirectRunnerControl;
  std::unique_ptr<DirectRunnerControl> control_ = std::make_unique<DirectRunnerControl>(*this);
  // The tunnel (its own lock: a start waits for the program to listen).
  mutable Mutex tunnelMu_;
  std::unique_ptr<SecureTunnel> sslTask_ TARSEL_GUARDED_BY(tunnelMu_);

  // ----- The backup entry and its ends (DirectRunnerEntry) -----
 public:
  // Starts the backup the caller described in the state (the account, its
  // kind, mSelectedFilePaths, mIsLocalBackup, mISCDPBackupRunning, the session
  // file) and returns once the backup-set walk is queued on the runner's list
  // queue. A job already running is left as it is; an empty backup set, a
  // cut-off at the job's schedule time and a local de-duplicating backup
  // without its folder end before any engine. A step that fails ends the job
  // with its failure report. Any thread; nothing live calls it.
  void ExecuteBackup();

 private:
  using CutOffSetting = DirectRunnerEntry::CutOffSetting;
  // The account's cut-off of this kind of backup (the monitor's settings
  // file); read afresh each time, nothing when it cannot be read.
  CutOffSetting cutOffSetting() const;
  // A step that fails ends the job with its failure report.
  void endFailedStep(const std::string& what);
  // The entries and their ends before any engine (DirectRunnerEntry) on the
  // runner's state, queues and controls.
  friend class DirectRunnerEntry;
  std::unique_ptr<DirectRunnerEntry> entry_ = std::make_unique<DirectRunnerEntry>(*this);
  // One backup entry at a time.
  Mutex executeMu_;
  // The backup-set walk's own queue: the engines' end notices keep the
  // runner's queue while the walk goes on.
  std::unique_ptr<DispatchQueue> listQueue_ TARSEL_GUARDED_BY(mu_);
  // ----- The Wi-Fi storage device's small files (DirectRunnerFlows.cpp) -----
  // The small-file pass of a backup hands its lines of at least 76
  // characters to the batches: true when the chunk was the pass's.
  bool handSmallFileLines(const std::vector<std::string>& lines);
  // The progress of whole record lines of engine 1 or 2: an engine's chunk,
  // or the line of a file that reached the device.
  void progressOfLines(const std::vector<std::string>& lines, int engine) TARSEL_REQUIRES(progressMu_);
  // The batches, last of the members: they go first, while what their hooks
  // reach still stands. Taken after progressMu_, before mu_.
  Mutex wifiMu_;
  std::unique_ptr<VexloWifiZipBatches> wifiBatches_ TARSEL_GUARDED_BY(wifiMu_);
  // ----- The database-fed flows on the runner's state (DirectRunnerFlows.cpp) -----
  // The set is whole: the engines' end may end the job; a job no engine
  // started ends through the completion at once.
  void flowSetWhole();
  // The list state of a new listing of `given` (the walk's and the flows').
  static void startListing(DirectRunnerState& s, const std::vector<std::string>& given);
  // The flows, one run at a time on the list queue; they keep their own run's state.
  // Their host (DirectRunnerFlowHost) answers them over the runner's state.
  friend class DirectRunnerFlowHost;
  std::unique_ptr<DirectRunnerFlowHost> flowHost_ = std::make_unique<DirectRunnerFlowHost>(*this);
  std::unique_ptr<DatabaseFedFlows> dbFlows_ = std::make_unique<DatabaseFedFlows>(*flowHost_);
  // ----- The small-file pass's end (DirectRunnerCompletion) -----
  // Starts the 3 s end check on the runner's queue once (on that queue);
  // the check ends the job once both passes are done, and stops with the job.
  void startSmallPassEndCheck(TarselProcessLib& engine);
};

}  // namespace tarsel
