/*
 * Runs one local backup to a mounted volume: it works out the destination folder, starts an
 * operation manager on the stored backup set, and turns the manager's callbacks into client
 * messages, log lines and database records. The drive and computer names must be set first,
 * because prepareDestination, reached from setDBmanager or backupInitialise, reads them once and
 * keeps its verdict. startBackupProcess then loads the set, operationDidStart opens the session
 * log, and operationDidReceiveData passes each record on. Success, failure, cancel and a refused
 * start all claim ended_ before they report, so a run has one end. stateMu_ guards the names,
 * paths and file lists, which are copied out before other objects are called.
 */
#include "daemon/two_engine/controllers/VexloLocalOperationController.h"

#include <time.h>

#include <cctype>
#include <filesystem>

#include "daemon/database/local/LocalFolders.h"
#include "daemon/local_database/DriveDatabaseRefresh.h"
#include "daemon/operations/controllers/OperationControllerServices.h"
#include "daemon/operations/RequestPaths.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;

// Keys for pathForApplicationFile, to be kept in step with the path catalog. In order they lead to
// the location text for the session header, the backup set list, the folder of the local backup
// marker and the folder above "SessionUpload/Int".
constexpr std::int32_t kCodeDestinationDrivePath = 7;
constexpr std::int32_t kCodeLocalBackupsetPath = 21;
constexpr std::int32_t kCodeUserFolder = 58;
constexpr std::int32_t kCodeRootUserFolder = 59;
constexpr const char* kEjected =
    "Backup failed since the selected disk for local backup was ejected. Kindly load the disk again to continue "
    "backups.\n";
constexpr const char* kStoppedForOnline = "Local backup cancelled due to initialization of Online backup\n";
constexpr const char* kCancelledByUser = "Backup operation cancelled by the user";
constexpr const char* kEmptySet = "No files or folders are selected for local backup";
// This text and the next are stored in destinationProblem_, where an empty string means success,
// so neither may ever be empty.
constexpr const char* kNoVolume = "The selected drive is not a mounted volume";
constexpr const char* kNoDestination = "The backup folder on the selected drive cannot be used";
// The failure reason used when a run reports success although the disk was ejected. It has no line
// end, unlike kEjected, which goes into the log and the summary.
constexpr const char* kEjectedAlert = "Backup failed since the selected disk for local backup was ejected.";

// Built at the first call and shared afterwards, so the returned reference stays valid between
// calls.
const std::string& hyphens() {
  static const std::string fifty(50, '-');
  return fifty;
}

// Works byte by byte; the cast keeps toupper defined for bytes above 127.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string d(std::int64_t n) { return std::to_string(n); }

}  // namespace

VexloLocalOperationController::VexloLocalOperationController(InteractiveControllerServices services)
    : InteractiveOperationControllerBase(std::move(services), kLocalBackupMember) {}

// The manager holds a reference to this controller, so it is destroyed here, while the
// controller's members still exist.
VexloLocalOperationController::~VexloLocalOperationController() {
  shutDownRelease();
  manager_.reset();
}

// ----- Destination -------------------------------------------------------------------------------

std::optional<std::string> VexloLocalOperationController::volumeForDrive(const std::string& drive,
                                                                         const MountTable& mounts) {
  // A drive comes either as a bare name or as an absolute path, and both forms return the mount
  // table's own spelling. The name "Backup" matches a volume mounted at /mnt/Backup; if two
  // volumes end in the same name, the first in the table wins.
  if (drive.empty()) return std::nullopt;
  const std::vector<MountEntry> volumes = mounts.volumes();
  if (drive[0] != '/') {
    // A relative path such as "a/b" is refused here; just a single name is compared with the
    // volumes.
    if (!isSinglePathComponent(drive)) return std::nullopt;
    for (const auto& v : volumes)
      if (fs::path(v.mountPoint).filename().string() == drive) return v.mountPoint;
    return std::nullopt;
  }
  // A path: its real form must be a volume's mount point (a link planted on
  // a volume cannot send the backup elsewhere).
  std::error_code ec;
  // canonical follows links and reports an error for a path that does not exist. A folder inside a
  // volume, such as /mnt/Backup/photos, resolves but equals no mount point and is refused too.
  const std::string real = fs::canonical(drive, ec).string();
  if (ec) return std::nullopt;
  for (const auto& v : volumes)
    if (v.mountPoint == real) return v.mountPoint;
  return std::nullopt;
}

std::optional<std::string> VexloLocalOperationController::destinationFolder(const std::string& volume,
                                                                            const std::string& account,
                                                                            const std::string& computer) {
  // Both names become parts of a path, so each must be one component; a name like "../x" would
  // otherwise lead out of the account's folder. The computer name may be empty, the account may
  // not.
  if (!isSinglePathComponent(account)) return std::nullopt;
  if (!computer.empty() && !isSinglePathComponent(computer)) return std::nullopt;
  const std::string app = MVLocalizedString("ApplicationName");
  if (computer.empty()) return standardizePath(fillPlaceholders("%@/%@Local/%@/", {volume, app, account}));
  // Volume /mnt/Backup, application name A, account u1 and computer pc give
  // /mnt/Backup/ALocal/u1/pc.
  return standardizePath(fillPlaceholders("%@/%@Local/%@/%@", {volume, app, account, computer}));
}

// ----- Set-up and start --------------------------------------------------------------------

void VexloLocalOperationController::setMpcName(const std::string& name) {
  // The computer folder as the request names it, with or without its "/".
  std::string folder = name;
  // Removes one slash: "/pc" and "pc" are both stored as "pc", while "//pc" keeps a slash and is
  // refused later by destinationFolder. Users of the name put the slash back where they need it.
  if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
  MutexLock lock(stateMu_);
  mpcName_ = folder;
}

// Read once, by the first prepareDestination; a drive set after that no longer changes the
// destination.
void VexloLocalOperationController::setMCurrentDestinationDrive(const std::string& drive) {
  MutexLock lock(stateMu_);
  drive_ = drive;
}

void VexloLocalOperationController::setMSelectedVolume(const std::string& volume) {
  MutexLock lock(stateMu_);
  selectedVolume_ = volume;
}

// Empty until prepareDestination has succeeded, then the path as resolveRequestPath returned it.
std::string VexloLocalOperationController::destination() const {
  MutexLock lock(stateMu_);
  return destination_;
}

// The cast gives null for a null pointer or an object of another type. The backup then runs
// without a database, which is why each later use tests dbManager_ first.
void VexloLocalOperationController::setDBmanager(const std::shared_ptr<RegistryObject>& manager) {
  dbManager_ = std::dynamic_pointer_cast<TarselDBManaging>(manager);
  backupPaused_ = false;
  isRetry_ = false;
  if (!dbManager_) {
    trace("Local backup of " + userName() + ": no drive database manager, backed-up files are not recorded");
    return;
  }
  // The destination is made as the profile's user before the database
  // manager makes its folders on the drive.
  if (!prepareDestination()) {
    // The start refuses the drive; nothing is recorded for it.
    dbManager_.reset();
    return;
  }
  std::string volume, mpc;
  {
    MutexLock lock(stateMu_);
    volume = volume_;
    mpc = mpcName_;
  }
  TarselDBManaging::DBAccount a = userDBAccount();
  a.serverType = 0;
  // The database account wants the computer with its slash; without a computer name it gets an
  // empty text and not a lone "/".
  a.mpcName = mpc.empty() ? std::string() : "/" + mpc;
  // The database manager is given the volume itself, not the account's backup folder on it.
  a.destination = volume;
  // The database folder on the volume is the user's, made with the user's
  // rights before the database manager writes into it.
  if (const std::string ldb = ldbfolders::driveDatabaseFolder(volume, userName()); !ldb.empty()) {
    // Without a local user the folder is not made here, and a failure to make it is traced; setUp
    // is called in either case.
    if (const auto account = services().accounts->byName(profile())) {
      if (auto made = resolveRequestPath(ldb, {volume}, account->uid, account->gid, true); !made)
        trace("Local backup of " + userName() + ": database folder " + ldb + ": " + made.status().message());
    }
  }
  dbManager_->setUp(a);
}

// Works once: setDBmanager and backupInitialise may both call it, and the second call repeats the
// first verdict. The flag is set before any check, so a refusal is final as well.
bool VexloLocalOperationController::prepareDestination() {
  if (destinationPrepared_) return destinationProblem_.empty();
  destinationPrepared_ = true;
  std::optional<AccountEntry> account = services().accounts->byName(profile());
  // Done before the drive is checked, so the user's files can be read and written under the
  // profile's rights even if the drive is refused.
  if (account) profileFiles_ = ProfileFiles(account->uid, account->gid, profile());
  std::string drive, mpc;
  {
    MutexLock lock(stateMu_);
    drive = drive_;
    mpc = mpcName_;
  }
  const auto volume = volumeForDrive(drive, *services().manager.mounts);
  if (!volume) {
    trace("Local backup of " + userName() + ": the drive \"" + drive + "\" is not a volume inside a mount root");
    destinationProblem_ = kNoVolume;
    return false;
  }
  const auto folder = destinationFolder(*volume, userName(), mpc);
  // A name that is not one path component and a profile without a local user end with the same
  // message; the trace covers both.
  if (!folder || !account) {
    trace("Local backup of " + userName() + ": the account or computer folder is not one name, or no local user");
    destinationProblem_ = kNoDestination;
    return false;
  }
  // Made and checked as the profile's user: the engine writes there as that user.
  auto checked = resolveRequestPath(*folder, {*volume}, account->uid, account->gid, true);
  if (!checked) {
    trace("Local backup of " + userName() + ": destination " + *folder + ": " + checked.status().message());
    destinationProblem_ = kNoDestination;
    return false;
  }
  // Stored together and just after the last check, so other methods see either both paths or none.
  // The resolved path is kept, not the one put together above.
  MutexLock lock(stateMu_);
  volume_ = *volume;
  destination_ = *checked;
  return true;
}

// Goes from the destination to the manager, its settings and the start. Each problem on the way
// ends in failBeforeStart, because there is no running backup yet that could report its own end.
void VexloLocalOperationController::backupInitialise() {
  if (dbManager_) dbManager_->setMDBOperationDone(false);
  enumerationDone_ = false;
  if (!prepareDestination()) {
    failBeforeStart(destinationProblem_);
    return;
  }
  std::string checkedFolder, mpc;
  {
    MutexLock lock(stateMu_);
    checkedFolder = destination_;
    mpc = mpcName_;
  }
  // An exception from the manager's constructor becomes an ordinary failed end; otherwise clients
  // would wait for a run that never starts.
  try {
    manager_ = std::make_unique<VexloOperationManager>(services().manager, *this);
  } catch (const std::exception& e) {
    trace(std::string("Local backup not started: ") + e.what());
    failBeforeStart("Unable to start the backup");
    return;
  }
  VexloOperationManager& m = *manager();
  // Here an empty computer name is passed as a lone "/", unlike in the database account.
  setUpBackupManager(m, "/" + mpc);
  // backupNow
  m.initBandwidthThrottle();
  m.setMIsLocalBackup(true);
  // Without the operation machine the backup counts as not going to a Wi-Fi device. The second
  // question is put just for disks that are Wi-Fi disks.
  bool wifi = false;
  if (const auto& machine = services().operationMachine) {
    wifi = machine->isWifiDiskForUser(userName());
    m.setMIsWifiDevice(wifi);
    if (wifi) m.setIsTarselWifiDevice(machine->isTarselWifiDiskForProfile(profile()));
  } else {
    m.setMIsWifiDevice(false);
  }
  m.setMIsLocalRestore(false);
  // Looks the file system up for the checked folder. A difference from the request is traced and
  // changes nothing else here.
  const bool fat = MVUtility::isFATFileSystem(checkedFolder, *services().manager.mounts);
  if (fat != requestSaysFat_.load())
    trace(std::string("Local backup: the volume's file system is ") + (fat ? "" : "not ") +
          "FAT, whatever the request says");
  // Must be set before startBackupProcess, which starts the manager.
  m.setDestinationPath(checkedFolder);
  trace("Local backup of " + userName() + " to " + checkedFolder + (wifi ? " (Wi-Fi device)" : ""));
  (void)startBackupProcess();
}

// Entries that are not texts, or are empty, are skipped: a list of "/a", "" and 5 leaves "/a". A
// list that is missing or not an array counts as an empty set and ends the run with kEmptySet.
bool VexloLocalOperationController::startBackupProcess() {
  std::vector<std::string> files;
  if (auto list = readUserPlist(FileManager().pathForApplicationFile(kCodeLocalBackupsetPath)); list && list->isArray())
    for (const auto& item : list->array())
      if (item.isString() && !item.string().empty()) files.push_back(item.string());
  {
    // Kept for later use: operationDidStart lists the set in the session header, and
    // timeMachineAttributes sends it with its request.
    MutexLock lock(stateMu_);
    backupSetFiles_ = files;
  }
  if (files.empty()) {
    failBeforeStart(kEmptySet);
    return false;
  }
  startManagerBackup(files);
  return true;
}

// There may be no manager to ask for counts, so the result carries default counts and "0" files
// considered. The reason is traced before the end is claimed, so it is on record even if another
// end came first.
void VexloLocalOperationController::failBeforeStart(const std::string& why) {
  trace("Local backup of " + userName() + " in " + profile() + " ended before it started: " + why);
  if (ended_.exchange(true)) return;
  Value data = resultData(Counts{});
  data.set("ErrorString", Value(why));
  data.set("filesConsideredForBackup", Value("0"));
  sendProgress("FailWithError", data);
  pushStatus(1);
  services().sessionLogging->sendBackupStatusNotification(subject(), why, false);
  // setDBmanager may already have set the database manager up, so it is taken through the same
  // closing calls as after a real run.
  if (dbManager_) {
    dbManager_->setMIsLocalBackupRunning(false);
    dbManager_->stopDBOperation();
    dbManager_->backupOperationFinished();
  }
  // Nothing runs: the controller is released at once.
  enumerationDone_ = true;
  deleteControllerObj();
}

// ----- Control -----------------------------------------------------------------------------------

void VexloLocalOperationController::smallFilePassDidStart(VexloOperationManager&) {
  // Noted for user type 0 alone; the success end passes the flag on to saveWifiInProgress.
  if (userType() == 0) smallFilePassStarted_ = true;
}

// Completes the drive database's change files for one Wi-Fi batch. The success end calls it once
// more with an empty index.
void VexloLocalOperationController::renameMvtFileWithIndex(const std::string& index) {
  std::string volume;
  {
    MutexLock lock(stateMu_);
    volume = volume_;
  }
  // An empty volume means that the destination was never prepared, so there is no database folder
  // to work in.
  if (volume.empty()) return;
  std::string folder = ldbfolders::driveDatabaseFolder(volume, userName());
  if (folder.empty()) return;
  // For user types 1 and 2 the database lies one level deeper, in a folder named by the server
  // root. A root that is not a single name ends the step, so the path cannot leave the database
  // folder.
  if ((userType() == 1 || userType() == 2) && manager_) {
    const std::string root = manager()->userServerRoot();
    if (!isSinglePathComponent(root)) return;
    folder = ldbfolders::withSlash(folder) + root;
  }
  const auto inProgress = DriveDatabaseRefresh::completeWifiBatch(folder, index);
  // The lock is taken after the file work is done. The paths add up over the batches until the
  // success end hands them on.
  MutexLock lock(stateMu_);
  mvtFilePathsProgress_.insert(inProgress.begin(), inProgress.end());
}

// ----- Callbacks: start and progress -----------------------------------------------------------

void VexloLocalOperationController::operationDidStart(InteractiveOperationManager& manager) {
  lastProgressUptime_ = std::chrono::duration_cast<std::chrono::milliseconds>(clock().uptime()).count();
  // Stays off until backupsetSizeCalculationDidFinishSuccessfully, because no share can be worked
  // out before the total size is known.
  showPercentage_ = false;
  sendProgress("Start", Value(""));
  if (dbManager_) {
    dbManager_->setMIsLocalBackupRunning(true);
    dbManager_->setMIsWifiDevice(false);
  }
  const std::string path = mBackupSessionFilePath();
  // Creates the session log empty, with the profile user's rights, before writeSessionHeader adds
  // to it. A failure is traced and the backup goes on.
  const auto created = profileFiles_.writeAtomically(path, "");
  trace("mBackupSessionFilePath " + path + " fileCreated " + (created ? "1" : "0") + " error " +
        (created ? std::string("(null)") : created.message()));
  services().sessionLogging->postLogNotification(subject(), "Local Backup", "LocalBackupOperationDidStartSuccessfully",
                                                 "Inprogress", wallTime(), "--:--:----");
  auto logs = onlineLogController();
  logs->SetSessionPath(FileManager().pathForApplicationFile(kCodeRootUserFolder) + "/SessionUpload/Int");
  const std::string start = upper(sessionTime());
  // The ends read this start time back through operationStartTime for the result data and the
  // notifications.
  logs->setOperationStartTime(start);
  logs->setOperationStatus("InProgress");
  std::string location;
  // A missing or unreadable file leaves the location empty and does not hold up the start.
  if (auto t = profileFiles_.read(FileManager().pathForApplicationFile(kCodeDestinationDrivePath), 4096)) location = *t;
  std::vector<std::string> set;
  {
    MutexLock lock(stateMu_);
    set = backupSetFiles_;
  }
  writeSessionHeader(start, location, set, manager);
}

void VexloLocalOperationController::backupsetSizeCalculationDidFinishSuccessfully() {
  showPercentage_ = true;
  sendProgress("SizeCalculated", Value(""));
}

// Data from an engine means that a retry is over. Progress that is not a dictionary is replaced by
// an empty one, so the steps below can rely on the type.
void VexloLocalOperationController::operationDidReceiveData(const Value& progress, InteractiveOperationManager&) {
  isRetry_ = false;
  Value record = progress.isDictionary() ? progress : Value::makeDictionary();
  publishProgress(record);
  transferLine(record);
  if (dbManager_) dbManager_->addBackedUpFileDetails(record);
  // Records without a total leave the last known one in place; the logs and summaries at the end
  // use it.
  if (const Value* total = record.get("totalFileCount")) totalFileCount_ = total->asInteger();
}

void VexloLocalOperationController::operationDidReceiveDataForWifvOrodov(const Value& progress,
                                                                         VexloOperationManager& manager) {
  operationDidReceiveData(progress, manager);
}

// These files went into a batch, so they are recorded in the database without a progress message
// or a transfer line.
void VexloLocalOperationController::updateDBEntriesWithWifvOrodovDetails(const Value& details,
                                                                          VexloOperationManager&) {
  if (dbManager_) dbManager_->addBackedUpFileDetails(details);
}

// ----- Callbacks: the three ends -----------------------------------------------------------------

Value VexloLocalOperationController::resultData(const Counts& c) const {
  Value data = Value::makeDictionary({{"TotalBackedupSize", Value(std::to_string(c.bytes))},
                                      {"incSuccessFileCount", Value(d(c.already))},
                                      {"succesFileCount", Value(d(c.succeeded))},
                                      {"failureFileCount", Value(d(c.failed))},
                                      {"StartTime", Value(onlineLogController()->operationStartTime())},
                                      {"Profile", Value(profile())},
                                      {"isRemoteStart", Value(isRemoteStart_ ? "1" : "0")}});
  return data;
}

// Leaves fields out instead of sending placeholders. A total of 5 with 0 succeeded, 0 already
// present and 2 failed gives FileCount 5, SuccessCount 0 and FailureCount 2, without
// AlreadyPresent. A negative total means unknown and drops both the count and the size.
Value VexloLocalOperationController::uploadDetails(const Counts& c, bool withFailures) const {
  Value details = Value::makeDictionary({{"opType", Value("Local Backup")}});
  if (totalFileCount() >= 0) {
    details.set("FileCount", Value(d(totalFileCount())));
    details.set("totalSize", Value(MVUtility::formatedFileSizeAsString(c.bytes)));
  }
  if (c.succeeded >= 0) details.set("SuccessCount", Value(d(c.succeeded)));
  if (c.already > 0) details.set("AlreadyPresent", Value(d(c.already)));
  if (withFailures && c.failed > 0) details.set("FailureCount", Value(d(c.failed)));
  return details;
}

SessionInformation VexloLocalOperationController::dayRecordOf(const Counts& c, const std::string& end) const {
  return backupDayRecord(c, end, "Local Backup", totalFileCount());
}

bool VexloLocalOperationController::diskEjected() const { return host() && host()->diskEjectedDuringBackup(); }

// The flag lives in the daemon core and outlasts this controller, so the failure and cancel ends
// reset it; otherwise the next backup would be taken for an ejected one.
void VexloLocalOperationController::clearDiskEjected() {
  if (host()) host()->setDiskEjectedDuringBackup(false);
}

void VexloLocalOperationController::timeMachineAttributes() {
  TimeMachineAttributeRequest request;
  if (!timeMachineRequest(request)) return;
  {
    MutexLock lock(stateMu_);
    request.backupSet = backupSetFiles_;
  }
  request.localBackup = true;
  request.destinationPath = destination();
  // The device ID comes from the manager and is requested for account types 1 and 2 alone.
  if ((request.accountType == 1 || request.accountType == 2) && manager()) request.deviceID = manager()->userDeviceID();
  services().backupTimeMachineAttributes(request);
}

void VexloLocalOperationController::writeLocalBackupMarker() {
  // The daemon core reads it for the local backup's used space and removes it.
  const std::string marker = FileManager().pathForApplicationFile(kCodeUserFolder) + "/localBackup";
  // The file is written empty: its presence is the whole message.
  if (auto st = profileFiles_.writeAtomically(marker, ""); !st) trace("Local backup marker " + marker + ": " + st.message());
}

// Clears the running flag, stops the database work if asked to, and reports the finish last. Does
// nothing for a backup without a database.
void VexloLocalOperationController::releaseDatabase(bool stop) {
  if (!dbManager_) return;
  dbManager_->setMIsLocalBackupRunning(false);
  if (stop) dbManager_->stopDBOperation();
  dbManager_->backupOperationFinished();
}

void VexloLocalOperationController::operationDidFinishSuccessfully(InteractiveOperationManager& m) {
  // A success while the destination disk was ejected is a failure: the
  // files cannot all be on it.
  if (diskEjected()) {
    // Checked before ended_ is claimed, because the failure end claims it itself and would be
    // ignored as a second end if this one had done so.
    operationDidFailWithError(kEjectedAlert, m);
    return;
  }
  if (ended_.exchange(true)) {
    trace("A second end of the local backup (success) is ignored");
    return;
  }
  // Comes before the paths in progress are copied below, so the ones this last call finds are
  // included.
  renameMvtFileWithIndex("");
  // Taken once, so the client message, the logs and the uploaded details agree.
  const Counts c = backupCountsOf(m, false);
  sendProgress("Success", resultData(c));
  m.setRunningState(false);
  releaseDatabase(true);
  // Volumes of the set that were missing or unmounted: the run still succeeds, with a note.
  const bool volumesLost = !m.ejectedVolumeSetForInteractiveBackup().empty();
  if (volumesLost) sessionLine(std::string("\n") + kDrivesNote);
  const std::string size = MVUtility::formatedFileSizeAsString(c.bytes);
  // The session log shows this time in capitals; the day record gets it unchanged.
  const std::string end = sessionTime();
  sessionLine("\nEnd Time: " + upper(end) + "\n");
  const std::string counts = d(totalFileCount());
  // Decides how the result is worded. The summary with the counts follows in both cases.
  if (!m.isExcludedFromBackupSet()) {
    sessionLine("Backed up successfully");
    operationMessage("Backed up  successfully,\n" + hyphens() + "\nFiles considered for backup :" + counts +
                     "\nFiles already present in your device :" + d(c.already) + "\nFiles backed up now :" +
                     d(c.succeeded));
  } else {
    summaryLine(kExcludedSummary);
    operationMessage("Some of the files/folders selected for backup may have been excluded from the operation.\n" +
                     hyphens() + "\nFiles considered for backup: " + counts +
                     "\nFiles already present in your device: " + d(c.already) + "\nFiles backed up now :" +
                     d(c.succeeded));
  }
  sessionLine(hyphens() + "\n");
  summaryLine("Files considered for backup: " + counts);
  summaryLine("Files already present in your device: " + d(c.already));
  summaryLine("Files backed up now: " + d(c.succeeded) + " Size: " + size);
  if (volumesLost) {
    summaryLine(std::string("\n\n") + kDrivesNote);
    operationMessage(std::string("\n\n") + kDrivesNote);
  }
  // A run that considered 0 files is logged as "--", since nothing was there to succeed.
  onlineLogController()->setOperationStatus(totalFileCount() != 0 ? "Success" : "--");
  services().sessionLogging->sessionLogsUploadWithOperationsDetails(subject(), uploadDetails(c, true));
  services().sessionLogging->sessionLogInformation(subject(), dayRecordOf(c, end));
  timeMachineAttributes();
  writeLocalBackupMarker();
  isWifiDevice_ = false;
  services().sessionLogging->postLogNotification(subject(), "Local Backup", "LocalBackupOperationDidFinishSuccesfully",
                                                 "Success", onlineLogController()->operationStartTime(), wallTime());
  {
    std::string volume;
    std::vector<std::string> inProgress;
    {
      // Copies under the lock, so that saveWifiInProgress does its file work without it.
      MutexLock lock(stateMu_);
      volume = volume_;
      inProgress.assign(mvtFilePathsProgress_.begin(), mvtFilePathsProgress_.end());
    }
    DriveDatabaseRefresh::saveWifiInProgress(ldbfolders::driveDatabaseFolder(volume, userName()), inProgress,
                                             smallFilePassStarted_);
  }
  // Reset after the uploads and the day record, which still need the total.
  totalFileCount_ = 0;
  pushStatus(0);
  services().sessionLogging->sendBackupStatusNotification(subject(), std::nullopt, true);
  deleteControllerObj();
}

void VexloLocalOperationController::operationDidFailWithError(const std::string& reason, InteractiveOperationManager& m) {
  if (ended_.exchange(true)) {
    trace("A second end of the local backup (failure) is ignored: " + reason);
    return;
  }
  // A failure can come while the size is still being worked out, so the calculation is stopped and
  // the enumeration is marked as done.
  m.StopBackupSizeCalculation();
  enumerationDone_ = true;
  const Counts c = backupCountsOf(m, false);
  Value data = resultData(c);
  data.set("ErrorString", Value(reason));
  data.set("filesConsideredForBackup", Value(d(c.considered)));
  sendProgress("FailWithError", data);
  sessionLine("");
  m.setRunningState(false);
  // The message goes into the summary and the flag is cleared at once, ready for the next backup.
  if (diskEjected()) {
    clearDiskEjected();
    summaryLine(kEjected);
  }
  const std::string size = MVUtility::formatedFileSizeAsString(c.bytes);
  // The counts are written if files failed or the reason has at least two characters. With no
  // failed file and a reason such as a single line end, this block is skipped.
  if (c.failed != 0 || reason.size() >= 2) {
    if (m.isExcludedFromBackupSet()) summaryLine(kExcludedSummary);
    if (stoppedDueToTimer_) summaryLine(kStoppedForOnline);
    summaryLine("Files considered for backup: " + d(totalFileCount()));
    summaryLine("Files already present in your account: " + d(c.already));
    summaryLine("Files backed up now: " + d(c.succeeded) + " Size: " + size);
    if (c.failed > 0) summaryLine("Files failed to backup: " + d(c.failed));
    summaryLine(reason);
    operationMessage("Some of the files are not transferred.\n" + hyphens() + "\nFiles considered for backup :" +
                     d(totalFileCount()) + "\nFiles already present in your account: " + d(c.already) +
                     "\nFiles backed up now :" + d(c.succeeded) + " Size: " + size);
  }
  onlineLogController()->setOperationStatus("Failure");
  services().sessionLogging->sessionLogsUploadWithOperationsDetails(subject(), uploadDetails(c, true));
  const std::string end = sessionTime();
  sessionLine("\nEnd Time: " + upper(end) + "\n");
  // The day record is built as for the other ends; the reason is then added as its alert text.
  SessionInformation info = dayRecordOf(c, end);
  info.alertString = reason;
  services().sessionLogging->sessionLogInformation(subject(), info);
  m.removeTempFilePaths();
  totalFileCount_ = 0;
  services().sessionLogging->postLogNotification(subject(), "Local Backup", "BackupOperationDidFinishWithError", "Error",
                                                 onlineLogController()->operationStartTime(), wallTime());
  isWifiDevice_ = false;
  releaseDatabase(true);
  pushStatus(1);
  services().sessionLogging->sendBackupStatusNotification(subject(), reason, false);
  deleteControllerObj();
}

void VexloLocalOperationController::operationDidCancel(InteractiveOperationManager& m) {
  if (ended_.exchange(true)) {
    trace("A second end of the local backup (cancel) is ignored");
    return;
  }
  enumerationDone_ = true;
  const Counts c = backupCountsOf(m, false);
  // The result data is the same as for the other ends. A stop by the timer adds one field, by
  // which clients can tell it from a user's cancel.
  Value data = resultData(c);
  if (stoppedDueToTimer_) data.set("IsBackupSetChange", Value("Progress"));
  sendProgress("Cancel", data);
  m.setRunningState(false);
  // Read once into a local, because clearDiskEjected resets the flag before the status lines below
  // need it.
  const bool ejected = diskEjected();
  if (ejected) {
    sessionLine(std::string("\n") + kEjected);
    summaryLine(kEjected);
  } else {
    sessionLine("\nBackup operation cancelled");
    summaryLine(stoppedDueToTimer_ ? kStoppedForOnline : std::string(kCancelledByUser) + "\n");
  }
  operationMessage("Backup operation cancelled");
  if (ejected) clearDiskEjected();
  // A cancel caused by an ejected disk is logged as a failure and pushes status 1 instead of 2,
  // although clients were sent "Cancel".
  onlineLogController()->setOperationStatus(ejected ? "Failure" : "Cancelled");
  pushStatus(ejected ? 1 : 2);
  // The false leaves out the number of failed files, which the other two ends include.
  services().sessionLogging->sessionLogsUploadWithOperationsDetails(subject(), uploadDetails(c, false));
  const std::string end = sessionTime();
  sessionLine("\nEnd Time: " + upper(end));
  summaryLine("Files considered for backup: " + d(totalFileCount()));
  summaryLine("Files already present in your account: " + d(c.already));
  summaryLine("Files backed up now: " + d(c.succeeded) + " Size: " + MVUtility::formatedFileSizeAsString(c.bytes));
  services().sessionLogging->sessionLogInformation(subject(), dayRecordOf(c, end));
  totalFileCount_ = 0;
  services().sessionLogging->postLogNotification(subject(), "Local Backup", "LocalBackupOperationDidCancel", "Cancelled",
                                                 onlineLogController()->operationStartTime(), wallTime());
  isWifiDevice_ = false;
  services().sessionLogging->sendBackupStatusNotification(subject(), std::string(kCancelledByUser), true);
  releaseDatabase(true);
  deleteControllerObj();
}

// Ends like any other failure, with the quota text as the reason. The failure end needs the
// manager for its counts, so without one nothing is done here.
void VexloLocalOperationController::operationDidFailWithOverQuota(const std::string& reason) {
  if (manager_) operationDidFailWithError(reason, *manager_);
}

}  // namespace tarsel
