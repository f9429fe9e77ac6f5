#pragma once
// VexloOperationManager: one interactive backup or restore of a
// storage-service account, run by two transfer-engine processes (engine one
// and engine two) that share the operation's batches. An operation controller
// (VexloBackupRestoreHandlerProtocol) creates one manager per operation,
// configures it through the setters, starts it and hears every callback.
//
// This class holds the manager's state, its work files and controls (the
// throttle file, pause and resume, the cancel file, the elapsed-time clock)
// and the reading of the engines' records and error lines
// (TwoEngineProgress, TwoEngineErrors). Its collaborators, each over that
// state and queue, do the rest: the backup start and the engines' launch on
// a first or later batch (VexloOperationManagerLaunch); the backup set's walk
// and batch files (VexloOperationManagerSetLists); what happens at an
// engine's end, the retries, the cancel and the run's one outcome
// (VexloOperationManagerEnd, deciding through TwoEngineEndDecision and
// TwoEngineOutcome); the restore start and its searches
// (VexloOperationManagerRestore); a Wi-Fi device's small files
// (VexloOperationManagerWifi); the database-fed flows' host
// (VexloManagerFlowHost).
//
// Work folder: "<account folder>/Operation/Interactive/<Backup|Restore>/",
// where the account folder is the account's root-owned folder the controller
// hands in (never a folder of the user's home). The folders are 0700, every
// work file 0600. It is not the core pipeline's work folder: a scheduled job
// of the same account may be using that while an interactive one runs.
//
// Threads: everything runs on the manager's own serial queue (its timers on
// the Clock), never on the daemon's main queue. Every public member may be
// called from any thread: it runs on the queue and returns when done (called
// from a task of the queue, at once). The engine runners call the manager on
// their own threads; those calls are posted to the queue (none once the
// manager is being destroyed). The controller is called on the queue only.
//
// Freeing: the controller may free the manager when its in-flight count
// falls to none, even from inside `setEnginesStopped(false)` on the manager's
// queue; that call is therefore the last thing every path of the manager
// does. A manager destroyed from a task of its own queue cannot wait for that
// queue: it says so in the trace, stops its engines and lets another thread
// wind the queue down (queuesBeingLetGo()).
//
// Rights: every engine runs with the rights of the profile's local user
// (when the daemon runs as root; root's own profile keeps root's). A profile
// without a local user starts no engine: the run fails with a trace line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/two_engine/shared_flows/DatabaseFedFlows.h"
#include "daemon/two_engine/controllers/InteractiveOperationManager.h"
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"
#include "daemon/two_engine/shared_flows/TwoEngineErrors.h"
#include "daemon/two_engine/shared_flows/TwoEngineProgress.h"
#include "daemon/two_engine/shared_flows/TwoEngineRetryFlags.h"
#include "daemon/two_engine/dual_engine/VexloManagerFlowHost.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class Accounts;
class AccountTypeService;
class BackupDatabaseLookupService;
class BackupEnumerationRegistryService;
class BackupEnumerationRunService;
struct FileRecord;
class DispatchQueue;
class FolderEnumerator;
struct MasterRecord;
class folderEnumeratorDelegateProtocol;
class TwoEngineOutcomeReporter;
class EngineSettingsService;
class KeyTableService;
class MountTable;
class RemoteProgressChannels;
class SearchController;
class SearchControllerBase;
class SearchDatabasesService;
class Spawner;
class TarselProcessLib;
class VexloBackupRestoreHandlerProtocol;
class VexloWifiZipBatches;
class VexloOperationManagerEnd;
class VexloOperationManagerLaunch;
class VexloOperationManagerRestore;
class VexloOperationManagerSetLists;
class VexloOperationManagerWifi;
class TarselWifiWebDavTransferManager;

class VexloOperationManager final : public InteractiveOperationManager {
 public:
  struct Services {
    Clock* clock = nullptr;      // required: the queue's timers, the runners' ticks
    Spawner* spawner = nullptr;  // required: starts the engines
    std::shared_ptr<const AccountTypeService> accountTypes;  // required: the account's type
    // Required: the profile's local user (the engines' rights, the home
    // folder of the exclusion rules).
    std::shared_ptr<const Accounts> accounts;
    // Required: the mount roots (the drive of a local backup, the volumes of
    // the exclusion rules).
    std::shared_ptr<const MountTable> mounts;
    // The proxy option of the engines; none: no proxy option.
    std::shared_ptr<const EngineSettingsService> engineSettings;
    // For the database-fed flow; none: that flow sees no backup database.
    std::shared_ptr<const BackupDatabaseLookupService> backupDatabases;
    // The profile's registered enumeration and what is done with it (the
    // checksum flow waits for a checksum pass a backup started; the
    // database flow of an ordinary account makes and runs a fresh one);
    // none: no pass is waited for, the enumeration counts as not running,
    // and an ordinary account's database flow fails for want of one.
    std::shared_ptr<BackupEnumerationRegistryService> enumerations;
    std::shared_ptr<BackupEnumerationRunService> enumerationRuns;
    // The profile's remote-management channel; none (or a null answer): the
    // profile has none, so no push is made and no progress item queued.
    std::function<std::shared_ptr<RemoteProgressChannels>(const std::string& profile)> channelForProfile;
    // The key table (whether this system takes the Wi-Fi device's direct
    // upload: "WifiDeviceDirectUpload", and its address
    // "TarselWifiWebdavURL"); none: the shipped table.
    std::shared_ptr<const KeyTableService> keys;
    // The environment both engines start from; none: the daemon's own.
    std::optional<Environment> engineEnvironment;
    // Where trace lines go; none: the interactive trace log.
    std::function<void(const std::string&)> trace;
    // The databases a restore's searches read; none: a restore of folders or
    // file groups fails once (traced) instead of searching.
    std::shared_ptr<SearchDatabasesService> searchDatabases;
  };

  enum class Engine { One = 1, Two = 2 };

  // A flow of the backup start (the disk walk, the Wi-Fi staging, the
  // checksum flow, the database flow). Called on the queue after the start
  // was reported; it must not block the queue. A flow left empty ends the run
  // with one failure.
  using Flow = std::function<void(VexloOperationManager&)>;
  struct Flows {
    Flow enumeration;
    Flow wifiStaging;
    Flow checksum;
    Flow database;
    // Stops the enumeration layer's walk for the run (the cancel and
    // StopBackupSizeCalculation call it, on the queue, after the manager's
    // own disk walk was stopped); none: only the manager's own walk stops.
    Flow stopEnumeration;
  };
  // What the preparing-list timer hands its handler every 5 s of the clock.
  struct PreparingList {
    std::string opType;  // "Backup"
    std::string pType;   // "1"
    std::string profileName;
    std::string userName;
  };
  using PreparingListHandler = std::function<void(VexloOperationManager&, const PreparingList&)>;
  static constexpr const char* kFlowNotAvailable = "flow not available in this daemon";

  // Throws std::invalid_argument naming the service when a required one is missing.
  VexloOperationManager(Services services, VexloBackupRestoreHandlerProtocol& controller);
  ~VexloOperationManager() override;
  VexloOperationManager(const VexloOperationManager&) = delete;
  VexloOperationManager& operator=(const VexloOperationManager&) = delete;

  // ----- Set-up, in the controllers' calling order -----
  void setUserType(std::int32_t type) override;  // 1 and 2 are de-duplicating accounts
  void setRelativeOperation(bool on) override;
  // The account's root-owned folder: the work folder lies below it.
  void setApplicationSupportFolder(std::string folder) override;
  void setBackupSourceFolder(std::string folder) override;
  // Stored with a "/" in front when it has none.
  void setDestinationPath(std::string path) override;
  void setForOB(bool on) override;
  void setRestore(bool on) override;
  void setExecutorPath(std::string path) override;
  void setMIsLocalBackup(bool on);
  void setMIsLocalRestore(bool on);
  void setMIsWifiDevice(bool on);
  void setIsTarselWifiDevice(bool on);
  void setFileFolderSetForOperation(std::vector<std::string> items) override;
  void setFlows(Flows flows);

  // ----- Work files -----
  // Empties and makes the work folder, writes the cancel file "0" and, for a
  // backup, the first throttle value.
  void createTempFilePaths() override;
  // Removes the work folder of the current kind (backup or restore).
  void removeTempFilePaths() override;
  // Removes the work folder made last (nothing before the first).
  void deleteTempFilePaths() override;
  // "3" (cancelled) or "0" into the cancel file.
  void setCancel(bool cancelled) override;
  // Writes a batch file (the Wi-Fi small-file base's folder for `wifi`): a
  // whole list, one entry a line; false when it holds a carriage return or
  // the write fails.
  bool writeFile(const std::string& target, const std::string& text, bool wifi);
  // The same from single entries: false, and nothing written, when an entry
  // holds a line feed or a carriage return (it would become two entries).
  bool writeFile(const std::string& target, const std::vector<std::string>& lines, bool wifi);
  // Moves a batch file into the engine's list file (engine 1: SourceA, any
  // other: SourceB); a restore batch's first line becomes the base folder.
  // Nothing when the batch file is missing. A list that cannot be written
  // keeps the batch file and fails the run (one failure, traced).
  void setSourceFileContents(const std::string& batchPath, int engine);

  // ----- Throttle, pause, clock -----
  // Computes the throttle, tells the controller, writes the throttle file.
  void initBandwidthThrottle() override;
  // Applies a changed throttle (file and one call to the controller);
  // nothing while paused, for a restore, or when nothing changed.
  void setBandwidthThrottle();
  // The throttle file's text; none without one.
  std::optional<std::string> bandWidthThrottleValue() const override;
  // Pause only while a backup runs and is not paused; resume only while paused.
  void pause(bool paused) override;
  bool isPaused() const;
  double totalPausedSeconds() const;
  void setRunningState(bool running) override;
  bool isRunning() const override;
  // Seconds since the last launch, counted by the one-second clock, and the
  // same as "HH:MM:SS".
  double timeElapsedSeconds() const;
  std::string elapsedtime() const;

  // ----- Backup start -----
  // Records the drive's database (de-duplicating local backups), then runs
  // the start on the queue and returns at once. A local backup whose drive is
  // not a volume inside a mount root is refused with one failure.
  void startBackup() override;
  // Paths per batch file of this manager's run: 1500 local, 950 online,
  // unless set (0: that default again); the walk gathers twice as many
  // before it splits them over the engines.
  std::int32_t batchSize() const;
  void setBatchSize(std::int32_t paths);
  // NO for a local backup to a Wi-Fi device that is not the maker's own
  // model, or on a system without the device's direct upload: engine one
  // does the whole run. Decided at the start of the run.
  bool shouldStartEngineTwo() const;
  // Starts the repeating 5 s preparing-list timer on the queue (startBackup
  // does it); a second call while it runs does nothing. Each tick calls the
  // handler (none: the tick does nothing). Stopped by a pause of a profile
  // with a remote channel, by stopPreparingListTimer and by the destructor.
  void runTimer();
  void setPreparingListHandler(PreparingListHandler handler);
  void stopPreparingListTimer();
  bool isPreparingListTimerRunning() const;
  // Ends a backup that failed or ran over quota: marks it stopped, stops
  // both engines and the running walk.
  void StopBackupSizeCalculation() override;
  bool backupStopped() const;

  // ----- Exclusions -----
  // The paths that pass the account's exclusion rules, reloaded at every
  // call (a change applies from the next batch): the full rules without the
  // profile's default locations and added name patterns, the hidden-items
  // switch as the controller gives it.
  std::vector<std::string> getBackupSetAfterFiltration(const std::vector<std::string>& paths);
  // Something was left out during this run; how many entries; the last call's.
  // A repeated entry is dropped but is no exclusion: counted apart.
  bool isExcludedFromBackupSet() const override;
  std::uint64_t excludedFilesCount() const;
  std::vector<std::string> excludedFiles() const;
  std::uint64_t repeatedFilesCount() const;

  // ----- Engines -----
  // Starts an engine on its first batch. Nothing starts when the batch file
  // is missing; the engine count raised for it is given back.
  void VexlofireBackupProcessForEngine(int engine, const std::string& batchPath);
  // Starts an engine again on whatever its list file holds now (a later
  // batch or a retry): the later-batches order, the finished run's bytes
  // carried into the manager's totals.
  void VexloProcessLoadsharing(Engine engine);
  // Called on the queue once per engine run that ended, before the in-flight
  // count is given back (so a restart from the handler never lets the count
  // fall to none in between); the decision of what comes next is the caller's.
  void setEngineEndHandler(std::function<void(Engine)> handler);
  // Called on the queue with the complete lines of an engine's output file
  // (`error` NO) or error file (YES), after the manager's own reading of
  // them (progress and error lines); none: nothing more happens.
  void setEngineTextHandler(std::function<void(Engine, const std::string& text, bool error)> handler);

  // ----- Engine output: progress and error lines -----
  // The operation's bytes (the 100 % mark) and file counts. The disk walk
  // and the list writer keep them as they find and list files; a flow that
  // writes its lists otherwise sets them here.
  void setTotalBytes(std::int64_t bytes);
  void setFilesConsidered(std::uint64_t forOperation, std::uint64_t forBackup, std::uint64_t syncForDedup);
  // The file counts are final: vanished files are taken out of them.
  void setShouldDecreaseCount(bool on);
  // The engine's run ended: its error file is read once more (flags,
  // retry, failed files) and removed. Call before deciding what comes next.
  void parseErrorFileforEngine(Engine engine);
  // The operation ends: the pass over the kept error text.
  void parseError();
  TwoEngineProgress::Counters progressCounters() const;
  std::uint64_t mTotalBackedupSize() const override { return progressCounters().totalBackedupSize; }
  // The dictionary of the last record line read.
  Value lastProgress() const;
  TwoEngineErrors::State errorState() const;
  TwoEngineRetryFlags retryFlags() const;
  std::uint64_t filesConsideredforOp() const override;
  std::int32_t engineEndCount(Engine engine) const;
  // Bytes of the engine's finished runs of this operation.
  double cumulativeSizeTillPreviousSession(Engine engine) const;
  TarselProcessLib& runner(Engine engine);

  // ----- Backup set: the disk walk and the batch files -----
  // The enumeration flow of a backup that walks its set on disk: the walk
  // runs on a thread of the manager's own (joined by the destructor) with the
  // profile user's rights, and its callbacks below write the batch files.
  static Flow diskWalkFlow();
  void startBackupSetWalk();
  // The walk's callbacks (walk thread). A file on a FAT destination of
  // 4,294,967,296 bytes or more is skipped with a trace line; on the Wi-Fi
  // device files of at most 3,145,727 bytes go to the small-file base.
  // Every 2×B pending paths (B small ones) are filtered and split.
  void didFoundFile(const std::string& path, std::uint64_t size);
  void didCalculateSizeofFolder(std::uint64_t size);
  void didEndCalculation();
  // Splits paths over the two engines (a backup by bytes, a restore entry by
  // entry), each batch at most B paths, and writes them; any thread. The
  // paths are the whole set (unless a search still runs): once they are
  // written an engine's end may end the run.
  void writeRestoreSetToOperationFiles(std::vector<std::string> paths, bool smallFiles);
  // Splits database records (the online backup flows fed by a database):
  // a de-duplicated account's record already on the server (status 0) is
  // counted as in sync and listed nowhere; others become their checksum
  // line when they have a checksum, else their path. Nothing more is written
  // once the run is cancelled, stopped or has a critical error. The records
  // are the whole set: once they are written an engine's end may end the
  // run; nothing written ends it here (an empty set fails, a set wholly in
  // sync does not).
  void writeBackupSetToOperationFiles(const std::vector<MasterRecord>& records);
  // Restores: the folder whose search results are written, and whether the
  // files go back to their own paths (no relative header then).
  void setFolderForRelativeRestoreWrite(std::string folder);
  void setShouldRestoreMirrorPath(bool on);
  // First entry of a restore set of individually chosen files.
  static constexpr const char* kRootMarker = "$$$$$$$$$$$$$$###############";
  // Writes one batch file (the next number of its base) and, when it is the
  // engine's first, starts the engine on the oldest batch not handed out.
  // `engine` 1 or 2; any other number writes without starting. False when
  // the file could not be written (the run then fails once).
  bool writeBackupSetList(const std::vector<std::string>& entries, int engine, bool smallFiles);
  // The walk has ended for the controller (its enumeration-done flag).
  void enumerationDone();
  // Ends a backup no engine ran for, through the one outcome.
  void exitBackupFormally();
  // The remote preparing item is queued every 5 s until the walk ends (the
  // built-in preparing-list handler); and the stop item.
  void interactivePreparingList(const PreparingList& info);
  void stopProgressChannel(const std::string& operation, const std::string& progressType);
  // The three membership queries of the progress handling.
  bool containsFileInBackupList(const std::string& path) const;
  bool containsFileInBackupFileLists(const std::string& path, Engine engine);
  bool containsFileInSyncList(const std::string& path) const;
  std::int32_t batchFilesWritten(bool smallFiles) const;
  std::uint64_t totalBytes() const;

  // ----- Restore start and its searches (VexloOperationManagerRestore.cpp) -----
  // Online restore: the chosen items, dictionaries of "FileName" (server
  // path), "FileType" ("Folder" or "File"; others are skipped), "fileSize".
  void setRestoreItems(Value items) override;
  // Local restore: the chosen folders (paths on the drive) and the single
  // files, grouped by parent folder ([{folder: [names]}, ...]).
  void setFolderSetForRelativeRestore(std::vector<std::string> folders);
  void setFileSetForRestore(Value groups);
  void setIsFolderVersionRestore(bool on);
  void setFolderVersion(std::int64_t version);
  // Resets the run on the queue, reports the start, and hands the chosen
  // files and the searches of folders and file groups to a thread of the
  // manager's own; returns at once. Each folder and each file group gets a
  // search of its own; every search is kept until the manager's end, so one
  // that was replaced still reports (and its results are written).
  void startRestore() override;
  bool isRestoreSearchRunning() const override;
  // The searches started so far (for traces and tests), in order.
  std::vector<std::string> restoreSearchRoots() const;

  // ----- Engine end, retries, cancel and the one outcome -----
  // Conditions found in the engines' output (the error handling sets them;
  // they take effect at the next engine end or at the end of the run).
  enum class Condition { UnderMaintenance, NoSpace, Blocked, QuotaExceeded, WrongKey, Unauthorized, WrongPassword };
  void noteCondition(Condition condition);
  // This engine's run asks to be retried when it ends.
  void requestRetry(Engine engine);
  // A critical engine error: both engines stop and the run ends with this
  // description as its one failure.
  void noteCriticalError(std::int32_t code, std::string description);
  void addFailedFiles(std::int64_t count);
  void addSucceededFiles(std::int64_t count);
  // The error handling's reading of an engine's error file at its end, and
  // the end-of-run pass over both; none: nothing is read.
  void setErrorFilePasses(std::function<void(Engine)> perEngine, std::function<void()> endOfRun);
  // Stops the operation: cancel file "3", the walk and the engines; the
  // engines' ends (or, with none running, the cancel itself) end the run
  // with one operationDidCancel.
  void CancelBackupProcess() override;
  void CancelRestoreProcess() override;
  // Ends the run: the one outcome to the controller, then the remote stop
  // item. Once per run; later calls do nothing.
  void cleanUpSection();
  // Pending retries and re-checks do nothing from here on; the timers stop.
  void cancleAllperformSelector() override;
  std::int32_t retryCount(Engine engine) const;
  bool hasReportedOutcome() const;
  // The counters the controllers read at the end.
  std::int64_t succesFileCount() const override;
  std::int64_t incSuccessFileCount() const override;
  std::int64_t failureFileCount() const override;
  std::int64_t syncFileCount() const override;
  std::int32_t syncFileCountForDedupUser() const override;
  std::int32_t filesConsideredForBackup() const override;
  bool mIsBackupCancel() const;

  // ----- What the controllers read -----
  std::string DestinationPath() const;
  std::string userServerRoot() const;
  std::string userDeviceID() const;
  std::string workFolder() const;       // ends with "/"; empty before createTempFilePaths
  std::string sourceFile(Engine engine) const;
  std::string throttleFile() const;
  std::string cancelFile() const;
  std::string batchFileBase(bool wifi) const;

  // ----- De-duplicating accounts (VexloOperationManagerDedup.cpp) -----
  // The dedup work folder "<account folder>/Operation/Interactive/IntCheckSumLink/"
  // (root's, 0700): made, and remembered for the checks and link runs.
  void createCheckSumTempFilePaths();
  std::string checkSumVexloTempPath() const;  // ends with "/"; empty before it is made
  // The index sync check (DedupIndexSyncCheck, as an interactive backup
  // runs it: 60 s of the clock between failed runs, its own critical table).
  // NO when the backup must not go on. Blocks: never call it on the queue.
  bool performSyncCheckWithIndexCommand();
  // A critical account error in a sync check's error text fails the run
  // once (its code, the engine's description); YES when the text is one, or
  // when a critical error was reported already.
  bool criticalErrorHandling(const std::string& text);
  // The code a sync check's error text gives; none when it is no critical
  // account error (the first seven phrases exact, the last three in any case).
  static std::optional<std::int32_t> syncCheckCriticalCode(std::string_view text);

  // The checksum flow of a de-duplicating account's online backup
  // (DatabaseFedFlows on the manager's state), on the manager's flow thread
  // (joined by the destructor): the index sync check, the wait for the
  // account's checksum pass, the totals (a set wholly on the server ends at
  // once as a success); then for type 1 the checks of the checksum table's
  // pages, the link runs of content the server holds and the uploads of
  // content it lacks, and for type 2 the database-fed lists.
  static Flow checksumFlow();
  void processChecksumData();
  // The database flow of an ordinary account whose dedup status is YES, on
  // the flow thread: the backup database emptied, a fresh enumeration made
  // and run, its files listed from the database as they arrive.
  static Flow databaseFlow();
  // The stop of the enumeration an ordinary account's run has registered for
  // the profile ("Online", through the enumeration services); a
  // de-duplicating account's enumeration is the account's own and goes on.
  static Flow registeredEnumerationStopFlow();
  // A local backup to a Wi-Fi storage device (VexloOperationManagerWifi.cpp):
  // the temporary folder of the small files, made and lent to the engines'
  // user, and the road the finished small files take to the device (zip
  // batches copied and unpacked there). Once the small-file pass has begun,
  // each finished file goes that road; the run ends when the engines have
  // ended and the road's work is done (checked every 3 s of the clock).
  static Flow wifiStagingFlow();
  std::string tempDestinationPath() const;
  void fetchRecordsFromDBAndUploadForProductionUser();
  // Files of the set the checks and link runs found on the server; checks
  // and link runs made (their list numbers).
  std::int64_t dedupFilesFoundOnServer() const;
  std::uint64_t checkSumFileCount() const;
  std::uint64_t cluFileCount() const;

  // ----- Volumes of the backup set that went away (VexloOperationManagerVolumes.cpp) -----
  // A backup-set item was missing during the walk: when it lies on a volume
  // (inside a mount root) that is not mounted, or not readable and writable,
  // that volume's folder (no closing "/") joins the ejected set. Any thread.
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path);
  // A volume was unmounted: it joins the set when an item of the backup set
  // lies on it. Any thread.
  void volumeUnmountedDuringBackup(const std::string& volumePath) override;
  std::vector<std::string> ejectedVolumeSetForInteractiveBackup() const override;
  // Volumes an enumeration of the set found gone join the set (the
  // database-fed flows take over their enumeration's own set). Any thread.
  void addEjectedVolumes(const std::vector<std::string>& volumes);

  // Runs `task` on the manager's queue and waits for it.
  void onQueue(const std::function<void()>& task) const;

  // Queues of managers destroyed on their own queue that are still winding down.
  static int queuesBeingLetGo();

 private:
  struct State;
  struct Lifeline;
  class RunnerListener;
  enum class ListMove { Moved, Missing, Failed };
  struct EngineRights {
    std::optional<ChildCredentials> runAs;  // none: the daemon's own rights
  };

  // All of these run on the queue.
  void trace(const std::string& line) const;
  void writeThrottleFile(const std::string& text);
  void applyThrottle(bool force);
  void startClock();
  void tick(std::uint64_t generation);
  void startPreparingListTimer();
  void preparingListTick(std::uint64_t generation);
  // Posts `task` to the queue; it does nothing once the manager is being destroyed.
  void post(std::function<void()> task);
  void postAfter(Clock::Duration delay, std::function<void()> task);
  void engineText(Engine engine, const std::string& text, bool error);
  // The readers of the engines' output, made ready for the current run.
  void prepareOutputReading();
  TwoEngineProgress::Figures progressFigures() const;
  void markFailedFileInDatabase(const std::string& path, const std::string& backupType);
  void writeSessionLog(const std::string& description, bool restore);

  Services services_;
  VexloBackupRestoreHandlerProtocol& controller_;
  std::unique_ptr<State> state_;
  std::shared_ptr<Lifeline> lifeline_;
  std::unique_ptr<DispatchQueue> queue_;
  std::unique_ptr<RunnerListener> listener_;
  std::unique_ptr<TarselProcessLib> engineOne_;
  std::unique_ptr<TarselProcessLib> engineTwo_;
  std::unique_ptr<TwoEngineOutcomeReporter> reporter_;
  // The walk's pending paths (walk and search threads).
  mutable Mutex pendingMu_;
  std::vector<std::pair<std::string, std::uint64_t>> pending_ TARSEL_GUARDED_BY(pendingMu_);
  std::vector<std::pair<std::string, std::uint64_t>> pendingSmall_ TARSEL_GUARDED_BY(pendingMu_);
  // What the walk thread reads: set before it starts, read-only while it runs.
  struct WalkFacts {
    bool fatDestination = false;
    bool wifiDevice = false;
    bool restore = false;
    std::size_t batchSize = 950;
  } walkFacts_;
  std::unique_ptr<FolderEnumerator> walker_;
  std::unique_ptr<folderEnumeratorDelegateProtocol> walkDelegate_;
  std::atomic<std::uint64_t> totalBytes_{0};
  std::thread walkThread_;
  std::atomic<bool> walkStop_{false};
  // The collaborators, each over the manager's state and queue: the engine
  // ends, retries, cancel and the one outcome; the backup set's walk and batch
  // files; the restore start and its searches; the backup start and the
  // engines' launch; the Wi-Fi device's small files.
  friend class VexloOperationManagerEnd;
  friend class VexloOperationManagerSetLists;
  friend class VexloOperationManagerRestore;
  friend class VexloOperationManagerLaunch;
  friend class VexloOperationManagerWifi;
  std::unique_ptr<VexloOperationManagerEnd> end_;
  std::unique_ptr<VexloOperationManagerSetLists> setLists_;
  std::unique_ptr<VexloOperationManagerRestore> restore_;
  std::unique_ptr<VexloOperationManagerLaunch> launch_;
  std::unique_ptr<VexloOperationManagerWifi> wifi_;
  // The database-fed flows on the manager's state: their host
  // (VexloManagerFlowHost) runs each call on the queue where it reads or
  // changes the run's state.
  friend class VexloManagerFlowHost;
  std::unique_ptr<VexloManagerFlowHost> flowHost_ = std::make_unique<VexloManagerFlowHost>(*this);
  // The flows themselves; they keep their own run's state.
  std::unique_ptr<DatabaseFedFlows> dbFlows_ = std::make_unique<DatabaseFedFlows>(*flowHost_);
  std::unique_ptr<VexloWifiZipBatches> wifiBatches_;
  // The maker's device with its direct upload: each small file by PUT.
  std::unique_ptr<TarselWifiWebDavTransferManager> webdav_;
  // The dedup work folder (any thread).
  mutable Mutex dedupMu_;
  std::string checkSumVexloTempPath_ TARSEL_GUARDED_BY(dedupMu_);
  std::vector<std::string> ejectedVolumes_ TARSEL_GUARDED_BY(dedupMu_);
};

}  // namespace tarsel
