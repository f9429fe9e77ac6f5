/*
 * Runs an interactive backup to the user's online account and reports on it. setDBmanager comes
 * first, then backupInitialise, which builds the manager and hands it the cleaned backup set
 * through startBackupProcess. From then on the manager drives the class by callbacks: a start,
 * progress records, then an end, each turned into progress messages, log lines, summaries and
 * notifications. The four end callbacks and failBeforeStart share the atomic ended_, so whichever
 * comes first reports the outcome and later ones return early. Both copies of the backup set are
 * kept under stateMu_.
 */
#include "daemon/two_engine/controllers/VexloOperationController.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// Codes given to FileManager::pathForApplicationFile, here for the per-user settings, the saved
// backup set and the folder that holds the session uploads. They select a path, so they have to
// agree with that function's own numbering.
constexpr std::int32_t kCodeApplicationUserDefault = 0;
constexpr std::int32_t kCodeBackupsetPath = 20;
constexpr std::int32_t kCodeRootUserFolder = 59;
// How long the success end, and the cancel end for user types 1 and 2, block their thread after
// asking the database manager to write its data, before the counts are read.
constexpr auto kDatabaseSettle = std::chrono::seconds(5);
// Transfer mode of records that get no thumbnail in operationDidReceiveData.
constexpr const char* kSyncFile = "[Sync File]";
// Explains the asterisk that summaryBlock puts on its "already present" line, so the two have to
// appear under matching conditions.
constexpr const char* kTrashNote =
    "\n\n* If files are in Trash, they may be restored directly to the account if the files match your backup set "
    "items during backup. These files will be included in the 'Files already present' count.";
constexpr const char* kOverQuota = "Backup operation failed with over quota";
constexpr const char* kEmptySet = "No files or folders are selected for backup";

// Only two rule lengths exist: 50 gives the short one, any other argument the one of 71. The
// strings are static, so the returned reference stays valid after the call.
const std::string& hyphens(std::size_t n) {
  static const std::string fifty(50, '-'), seventyOne(71, '-');
  return n == 50 ? fifty : seventyOne;
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool containsText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Puts line breaks between items only: "a" and "b" give "a\nb", and an empty list gives an empty
// string.
std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "\n" : "") + items[i];
  return out;
}

}  // namespace

VexloOperationController::VexloOperationController(InteractiveControllerServices services)
    : InteractiveOperationControllerBase(std::move(services), kOnlineBackupMember) {}

VexloOperationController::~VexloOperationController() {
  shutDownRelease();
  // The manager may still call back while it winds down: it goes while the
  // rest of the controller stands.
  manager_.reset();
}

// ----- Set-up and start --------------------------------------------------------------------

void VexloOperationController::setDBmanager(const std::shared_ptr<RegistryObject>& manager) {
  // The cast leaves a null pointer when the object is of another type. That is a permitted state:
  // the backup still runs, and the uses of dbManager_ after this point test it first.
  dbManager_ = std::dynamic_pointer_cast<TarselDBManaging>(manager);
  backupPaused_ = false;
  isRetry_ = false;
  if (!dbManager_) {
    trace("Interactive backup of " + userName() + ": no database manager, backed-up files are not recorded");
    return;
  }
  TarselDBManaging::DBAccount a = userDBAccount();
  a.serverType = serverTypeForLoginDetails(isVexloUser());
  // The computer folder name is read into the account here, so it has to be set before this call
  // for the database to be set up with it.
  a.mpcName = mpcName();
  dbManager_->setUp(a);
}

void VexloOperationController::backupInitialise() {
  if (dbManager_) dbManager_->setMDBOperationDone(false);
  enumerationDone_ = false;
  // When no account matches the profile, profileFiles_ keeps its earlier value. This has to
  // precede the start of the manager, because operationDidStart creates the session log through
  // it.
  if (auto account = services().accounts->byName(profile()))
    profileFiles_ = ProfileFiles(account->uid, account->gid, profile());
  const std::string folder = mpcName();
  {
    MutexLock lock(stateMu_);
    computerFolder_ = folder;
  }
  trace("Inside backupInitialise multipleMacFolder is " + folder);
  // An exception while the manager is built must not leave the caller waiting: it becomes a
  // FailWithError message and the release of the controller.
  try {
    manager_ = makeManager();
  } catch (const std::exception& e) {
    trace(std::string("Interactive backup not started: ") + e.what());
    failBeforeStart("Unable to start the backup");
    return;
  }
  InteractiveOperationManager& m = *manager_;
  // Null when makeManager returned some other kind of manager. The three mode switches further
  // down exist only on the two-engine one, so they are skipped then.
  auto* twoEngine = dynamic_cast<VexloOperationManager*>(&m);
  setUpBackupManager(m, folder);
  thumbnails_ = host() ? host()->thumbnailManager(*UserObject()) : nullptr;
  if (thumbnails_) thumbnails_->setMDestinationPath(folder);
  // backupNow
  m.initBandwidthThrottle();
  // Clears the local and Wi-Fi modes before the backup starts, so that the two-engine manager
  // treats this run as an online backup.
  if (twoEngine) {
    twoEngine->setMIsLocalBackup(false);
    twoEngine->setMIsWifiDevice(false);
    twoEngine->setMIsLocalRestore(false);
  }
  m.setDestinationPath(mpcName());
  trace("Inside backupNow multipleMacFolder is " + mpcName());
  (void)startBackupProcess();
}

bool VexloOperationController::startBackupProcess() {
  // A missing or unreadable list, or one that is not an array, leaves this empty and so ends in
  // the empty-set failure below. Items that are not strings are dropped.
  std::vector<std::string> files;
  if (auto list = readUserPlist(FileManager().pathForApplicationFile(kCodeBackupsetPath)); list && list->isArray())
    for (const auto& item : list->array())
      if (item.isString()) files.push_back(item.string());
  // Drops empty paths and repeats while keeping the order, since insert reports true only for a
  // path not seen before. A saved list of "/a", "", "/a", "/b" gives a working set of "/a", "/b".
  std::vector<std::string> working;
  std::set<std::string> seen;
  for (const auto& f : files)
    if (!f.empty() && seen.insert(f).second) working.push_back(f);
  {
    MutexLock lock(stateMu_);
    // The list as saved is kept for the start message and the "bckp" notice, while the cleaned one
    // goes to the manager and is what backupSet returns.
    backupSetFiles_ = files;
    workingSet_ = working;
  }
  if (working.empty()) {
    failBeforeStart(kEmptySet);
    return false;
  }
  startManagerBackup(working);
  return true;
}

// Ends a run for which no manager callback will come, because the manager could not be made or
// there is nothing to back up. It sends the same FailWithError message as a failed run, but writes
// no session log or summary.
void VexloOperationController::failBeforeStart(const std::string& why) {
  trace("Interactive backup of " + userName() + " in " + profile() + " ended before it started: " + why);
  // exchange returns the old value, so only the first end gets past this line, even if two arrive
  // on different threads.
  if (ended_.exchange(true)) return;
  Value data = resultData(Counts{});
  data.set("ErrorString", Value(why));
  sendProgress("FailWithError", data);
  // Nothing runs: the controller is released at once.
  enumerationDone_ = true;
  deleteControllerObj();
}

// ----- Control -----------------------------------------------------------------------------------

bool VexloOperationController::isBackupRunning() const { return manager_ && manager_->isRunning(); }

// Returns a copy made under the lock, so the caller can use it without holding stateMu_.
std::vector<std::string> VexloOperationController::backupSet() const {
  MutexLock lock(stateMu_);
  return workingSet_;
}

// Decides by the name's extension alone, ignoring case; the file is not opened. "/p/X.JPG" gives
// "jpg" and is accepted.
bool VexloOperationController::isSupportedFileType(const std::string& path) {
  static const std::array<const char*, 14> kExt{"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg",
                                                "jpeg", "jpe", "jfif", "png", "jp2", "psd", "tga"};
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: in "/a.b/c" the dot is at 2 and the slash at
  // 4, so the file has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = lower(path.substr(dot + 1));
  return std::any_of(kExt.begin(), kExt.end(), [&](const char* e) { return ext == e; });
}

// ----- Callbacks: start and progress -----------------------------------------------------------

void VexloOperationController::operationDidStart(InteractiveOperationManager& manager) {
  // Kept in milliseconds of uptime, not wall time, so a change of the system clock does not
  // disturb it.
  lastProgressUptime_ = std::chrono::duration_cast<std::chrono::milliseconds>(clock().uptime()).count();
  sendProgress("Start", Value(""));
  // Stays off until the size calculation reports its end, because there is no full total to take a
  // percentage of before that.
  showPercentage_ = false;
  const std::string path = mBackupSessionFilePath();
  // Empties the session log of this run. It must come before writeSessionHeader, or the header
  // would be overwritten. A failed write is only traced and the backup goes on.
  if (auto st = profileFiles_.writeAtomically(path, ""); !st) trace("Session log " + path + ": " + st.message());
  auto logs = onlineLogController();
  logs->SetSessionPath(FileManager().pathForApplicationFile(kCodeRootUserFolder) + "/SessionUpload/Int");
  const std::string start = upper(sessionTime());
  // The later end notifications and the over-quota duration read this stored start time back, so
  // it is set before anything can end the run.
  logs->setOperationStartTime(start);
  services().sessionLogging->postLogNotification(subject(), "Backup", "BackupOperationDidStartSuccessfully", "Inprogress",
                                                 wallTime(), "--:--:----");
  logs->setOperationStatus("InProgress");
  // The header lists the saved set as read again now, whereas the operation message below uses the
  // copy taken when the backup was started.
  std::vector<std::string> setFile;
  if (auto list = readUserPlist(FileManager().pathForApplicationFile(kCodeBackupsetPath)); list && list->isArray())
    for (const auto& item : list->array()) setFile.push_back(item.asString());
  writeSessionHeader(start, mpcName(), setFile, manager);
  std::vector<std::string> atStart;
  {
    MutexLock lock(stateMu_);
    // Copied under the lock so that the message is put together and written without holding it.
    atStart = backupSetFiles_;
  }
  operationMessage("Backup set content:\n" + joinLines(atStart) + "\n" + hyphens(71) + "\n");
}

void VexloOperationController::backupsetSizeCalculationDidFinishSuccessfully() {
  sendProgress("SizeCalculated", Value(""));
  showPercentage_ = true;
}

// Takes one progress record through its steps: publish it, update the file count, record a
// finished file in the database, write the transfer line, then queue a thumbnail where one
// applies.
void VexloOperationController::operationDidReceiveData(const Value& progress, InteractiveOperationManager&) {
  // Data is arriving again, so a retry announced earlier is over.
  isRetry_ = false;
  // Anything that is not a dictionary is replaced by an empty one, so the lookups below find
  // nothing instead of failing.
  Value record = progress.isDictionary() ? progress : Value::makeDictionary();
  publishProgress(record);
  const std::string name = record.stringFor("filename");
  // Only records that name a file touch the count; one with a name but no "totalFileCount" sets it
  // to 0.
  if (record.contains("filename")) totalFileCount_ = record.get("totalFileCount") ? record.get("totalFileCount")->asInteger() : 0;
  // The percentage may come as a number or as text. A file counts as finished only at exactly 100
  // or "100"; 99.5 does not record it.
  if (const Value* percent = record.get("currentFilePercent");
      percent && dbManager_ && (percent->isNumber() ? percent->asReal() == 100.0 : percent->asString() == "100"))
    dbManager_->addBackedUpFile(name);
  transferLine(record);
  const std::string mode = record.stringFor("tansferMode");
  if (mode != kSyncFile && isVexloUser() && isSupportedFileType(name) && thumbnails_)
    thumbnails_->addToCraeteThumbnail(name);
}

// For files settled without an upload. The database entry is made in either case, so the file is
// known as backed up; the log lines are written only when a file link was created.
void VexloOperationController::updateFileListForNonUploadedFiles(const Value& record, bool fileLinkCreated) {
  const std::string path = record.stringFor("FILE_PATH");
  if (dbManager_) dbManager_->addBackedUpFile(path);
  if (!fileLinkCreated) return;
  const Value* size = record.get("FILE_SIZE");
  const std::string line = " " + record.stringFor("transferMode") + " File: " + path + " File size: " +
                           MVUtility::formatedFileSizeAsString(size ? std::optional<std::uint64_t>(
                                                                          static_cast<std::uint64_t>(size->asInteger()))
                                                                    : std::nullopt);
  sessionLine(line);
  operationMessage(line);
}

// ----- Callbacks: the four ends ----------------------------------------------------------------

Value VexloOperationController::resultData(const Counts& c) const {
  // The counts travel as decimal text, not as numbers, so a reader of the message has to parse
  // them.
  Value data = Value::makeDictionary({{"TotalBackedupSize", Value(std::to_string(c.bytes))},
                                      {"filesConsideredForBackup", Value(std::to_string(c.considered))},
                                      {"incSuccessFileCount", Value(std::to_string(c.already))},
                                      {"succesFileCount", Value(std::to_string(c.succeeded))},
                                      {"failureFileCount", Value(std::to_string(c.failed))},
                                      {"StartTime", Value(onlineLogController()->operationStartTime())},
                                      {"Profile", Value(profile())},
                                      {"isRemoteStart", Value(isRemoteStart_ ? "1" : "0")}});
  // The key is left out altogether when the set did not change; its presence carries the meaning.
  if (isBackupSetChange_) data.set("IsBackupSetChange", Value("Progress"));
  return data;
}

Value VexloOperationController::uploadDetails(const Counts& c, bool failure) const {
  Value d = Value::makeDictionary({{"opType", Value("Backup")}});
  const std::string size = MVUtility::formatedFileSizeAsString(c.bytes);
  // The flag chooses which count opens the gate, the running total after a failure and the
  // considered files otherwise; the value written is c.considered in both cases.
  if ((failure ? totalFileCount() : c.considered) >= 0) {
    d.set("FileCount", Value(std::to_string(c.considered)));
    d.set("totalSize", Value(size));
  }
  // Zero is reported here, while "AlreadyPresent" and "FailureCount" appear only above zero. With
  // 10 considered, 10 succeeded and none present or failed, the result holds just the type, the
  // two counts and their sizes.
  if (c.succeeded >= 0) {
    d.set("SuccessCount", Value(std::to_string(c.succeeded)));
    d.set("SuccessSize", Value(size));
  }
  if (c.already > 0) d.set("AlreadyPresent", Value(std::to_string(c.already)));
  if (c.failed > 0) d.set("FailureCount", Value(std::to_string(c.failed)));
  return d;
}

SessionInformation VexloOperationController::dayRecordOf(const Counts& c, const std::string& end) const {
  return backupDayRecord(c, end, "Backup", c.considered);
}

std::vector<std::string> VexloOperationController::summaryBlock(const Counts& c) const {
  std::vector<std::string> lines;
  // The asterisk refers to the Trash note added at the end, which is for user type 0 only. With 3
  // files already present such a user gets both; with 0 present, neither.
  const bool starred = c.already != 0 && userType() == 0;
  lines.push_back("Files considered for backup: " + std::to_string(c.considered));
  lines.push_back(std::string(starred ? "Files already present* in your account: " : "Files already present in your account: ") +
                  std::to_string(c.already));
  lines.push_back("Files backed up now: " + std::to_string(c.succeeded) + ", Size: " +
                  MVUtility::formatedFileSizeAsString(c.bytes));
  if (c.failed > 0) lines.push_back("Files failed to backup: " + std::to_string(c.failed));
  if (c.already > 0 && userType() == 0) lines.push_back(kTrashNote);
  return lines;
}

// Chooses the status of a failed run, which in turn decides the remote status and the notification
// sent by operationDidFailWithError.
std::string VexloOperationController::failureLimitStatus(const std::string& reason, const Counts& c) const {
  // "Success*" is a run whose only trouble is a few failed files: a failure
  // with a text of its own (an account, connection or engine error) stays a
  // failure whatever the counts.
  if (!reason.empty() || c.failed <= 0) return "Failure";
  // Percentage of failed files that is still tolerated; 5 unless the user's entry in the settings
  // file holds another value.
  std::int64_t limit = 5;
  if (auto defaults = readUserPlist(FileManager().pathForApplicationFile(kCodeApplicationUserDefault))) {
    if (const Value* mine = defaults->get(userName()); mine && mine->isDictionary())
      if (const Value* v = mine->get("NotifyFaiulreValue")) limit = v->asInteger(5);
  }
  // The share is taken of failed plus succeeded files, leaving out those already present. With the
  // limit at 5, 1 failed and 19 succeeded give 5.0 and "Success*"; 1 failed and 9 succeeded give
  // 10.0 and "Failure". The check above has ruled out failed == 0, so the sum is not zero for
  // counts that are not negative.
  const double share = static_cast<double>(c.failed) * 100.0 / static_cast<double>(c.failed + c.succeeded);
  return share > 0 && share <= static_cast<double>(limit) ? "Success*" : "Failure";
}

void VexloOperationController::residualThumbnails() {
  if (!isVexloUser()) return;
  // Asks the host for the thumbnail manager afresh; without a host the one from backupInitialise
  // is used, if there was one.
  if (host()) thumbnails_ = host()->thumbnailManager(*UserObject());
  if (thumbnails_) thumbnails_->creatAndUploadResidualThumbnail();
}

void VexloOperationController::timeMachineAttributes() {
  TimeMachineAttributeRequest request;
  // False means there is no request to make for this run. Otherwise the request gets the cleaned
  // set, without empty or repeated paths.
  if (!timeMachineRequest(request)) return;
  request.backupSet = backupSet();
  services().backupTimeMachineAttributes(request);
}

// The daemon core hears that the backup set was backed up ("bckp").
void VexloOperationController::notifyBackupSet() {
  Value set = Value::makeArray();
  {
    // The lock covers only the copying and is released before the host is called, so the daemon
    // core is not entered with stateMu_ held.
    MutexLock lock(stateMu_);
    for (const auto& f : backupSetFiles_) set.push(Value(f));
  }
  if (host()) host()->notifyDaemonWithOpCode("bckp", set, userName(), profile());
}

// The order matters: the database is brought up to date and given time before the counts are read,
// the logs and notices follow from those counts, and the release comes last.
void VexloOperationController::operationDidFinishSuccessfully(InteractiveOperationManager& m) {
  if (ended_.exchange(true)) {
    trace("A second end of the backup (success) is ignored");
    return;
  }
  if (dbManager_) {
    dbManager_->setIsOperationFinished(true);
    dbManager_->updateDBinBackground();
    dbManager_->updateDataIntoMainDB();
  }
  clock().sleepFor(kDatabaseSettle);
  if (userType() == 1 && host()) host()->deleteChecksumRecords(userName(), profile(), "Online");
  // Taken once, so that the message, the summary, the upload details and the day record all show
  // the same numbers.
  const Counts c = backupCountsOf(m, true);
  sendProgress("Success", resultData(c));
  const bool volumesLost = !m.ejectedVolumeSetForInteractiveBackup().empty();
  if (volumesLost) sessionLine(std::string("\n") + kDrivesNote);
  // One end time serves both the log line and the day record, so the two cannot differ.
  const std::string end = sessionTime();
  sessionLine("\nEnd Time: " + upper(end) + "\n");
  const std::string counts = "\nFiles already present in your account: " + std::to_string(c.already) +
                             "\nFiles backed up now :" + std::to_string(c.succeeded);
  // A run that left out selected items still counts as a success, but the logs say so instead of
  // "Backed up successfully".
  if (m.isExcludedFromBackupSet()) {
    summaryLine(kExcludedSummary);
    operationMessage("Some of the files/folders selected for backup may have been excluded from the operation.\n" +
                     hyphens(50) + "\nFiles considered for backup: " + std::to_string(c.considered) + counts);
  } else {
    sessionLine("Backed up successfully");
    operationMessage("Backed up  successfully,\n" + hyphens(50) + "\nFiles considered for backup :" +
                     std::to_string(c.considered) + counts);
  }
  sessionLine(hyphens(50) + "\n");
  MVBackupProgressLogger::progressLogger().logSyncInteractiveSession("Backed up successfully", true);
  for (const auto& line : summaryBlock(c)) summaryLine(line);
  m.setRunningState(false);
  if (volumesLost) {
    summaryLine(std::string("\n\n") + kDrivesNote);
    operationMessage(std::string("\n\n") + kDrivesNote);
  }
  residualThumbnails();
  timeMachineAttributes();
  // "--" marks a run that had no files at all: both the running total and the considered count are
  // zero.
  onlineLogController()->setOperationStatus(totalFileCount() != 0 || c.considered != 0 ? "Success" : "--");
  services().sessionLogging->sessionLogsUploadWithOperationsDetails(subject(), uploadDetails(c, false));
  notifyBackupSet();
  SessionInformation info = dayRecordOf(c, end);
  services().sessionLogging->sessionLogInformation(subject(), info);
  m.removeTempFilePaths();
  services().sessionLogging->postLogNotification(subject(), "Backup", "BackupOperationDidFinishSuccesfully", "Success",
                                                 onlineLogController()->operationStartTime(), wallTime());
  if (dbManager_) dbManager_->stopDBOperation();
  pushStatus(0);
  services().sessionLogging->sendBackupStatusNotification(subject(), std::nullopt, true);
  // Stays last, because it starts the release of the controller whose members the lines above
  // still use.
  deleteControllerObj();
}

void VexloOperationController::operationDidFailWithError(const std::string& reason, InteractiveOperationManager& m) {
  if (ended_.exchange(true)) {
    trace("A second end of the backup (failure) is ignored: " + reason);
    return;
  }
  // The walk is stopped with the run: nothing is left for the release to
  // wait for but the engines (a run that never walked would wait forever).
  m.StopBackupSizeCalculation();
  enumerationDone_ = true;
  const Counts c = backupCountsOf(m, true);
  Value data = resultData(c);
  data.set("ErrorString", Value(reason));
  sendProgress("FailWithError", data);
  sessionLine("");
  // With no reason and no failed file there is nothing to explain, so the summary and the
  // operation message are both left out.
  if (!reason.empty() || c.failed != 0) {
    if (m.isExcludedFromBackupSet()) summaryLine(kExcludedSummary);
    for (const auto& line : summaryBlock(c)) summaryLine(line);
    // The maintenance text is matched in any letter case, "Unexpected error" only as written. Any
    // other reason goes into the summary unchanged.
    if (containsText(lower(reason), lower("Account is under maintenance")))
      summaryLine("\nUnable to perform the backup operation. Reason: Account is under maintenance.");
    else if (containsText(reason, "Unexpected error"))
      summaryLine("\nUnable to continue the backup operation. Reason : Unexpected error.");
    else if (!reason.empty())
      summaryLine(reason);
    operationMessage("Some of the files are not transferred.\n" + hyphens(50) + "\nFiles considered for backup :" +
                     std::to_string(c.considered) + "\nFiles already present in your account: " +
                     std::to_string(c.already) + "\nFiles backed up now :" + std::to_string(c.succeeded) +
                     " Size: " + MVUtility::formatedFileSizeAsString(c.bytes));
  }
  const bool volumesLost = !m.ejectedVolumeSetForInteractiveBackup().empty();
  if (volumesLost) operationMessage(std::string("\n\n") + kDrivesNote);
  m.setRunningState(false);
  residualThumbnails();
  timeMachineAttributes();
  notifyBackupSet();
  const std::string status = failureLimitStatus(reason, c);
  trace("Interactive backup of " + userName() + " ended as " + status);
  onlineLogController()->setOperationStatus(status);
  // Remote status codes used by the ends here: 0 for success, including "Success*", 1 for a
  // failure or over quota, 2 for a cancel.
  pushStatus(status == "Success*" ? 0 : 1);
  services().sessionLogging->sessionLogsUploadWithOperationsDetails(subject(), uploadDetails(c, true));
  const std::string end = sessionTime();
  sessionLine("\nEnd Time: " + upper(end) + "\n");
  if (volumesLost) {
    sessionLine(std::string("\n\n") + kDrivesNote);
    summaryLine(std::string("\n\n") + kDrivesNote);
  }
  // No file record may have arrived before the failure; the considered files then stand in for the
  // running total.
  if (totalFileCount() == 0) totalFileCount_ = c.considered;
  // A reason of fewer than 6 characters, the empty one included, is replaced by general wording in
  // the alert and the notification. "Error" has 5 and is replaced; a longer one is quoted.
  const bool given = reason.size() >= 6;
  const std::string alert = given ? reason : "Some files / folders could not be backed up due to an unexpected error";
  const std::string statusText =
      given ? "\nUnable to continue the operation. \nReason: " + reason + "." : "\nUnable to continue the operation.";
  SessionInformation info = dayRecordOf(c, end);
  info.alertString = alert;
  services().sessionLogging->sessionLogInformation(subject(), info);
  m.removeTempFilePaths();
  services().sessionLogging->postLogNotification(subject(), "Backup", "BackupOperationDidFinishWithError", "Error",
                                                 onlineLogController()->operationStartTime(), wallTime());
  // "Success*" is announced exactly like a full success, without a text, so the user is not
  // alerted for a few failed files.
  if (status == "Failure") services().sessionLogging->sendBackupStatusNotification(subject(), statusText, false);
  else services().sessionLogging->sendBackupStatusNotification(subject(), std::nullopt, true);
  if (dbManager_) dbManager_->stopDBOperation();
  deleteControllerObj();
}

void VexloOperationController::operationDidCancel(InteractiveOperationManager& m) {
  if (ended_.exchange(true)) {
    trace("A second end of the backup (cancel) is ignored");
    return;
  }
  enumerationDone_ = true;
  // Only these two user types have the database written out and waited for on a cancel; for others
  // the counts are read straight away.
  if (userType() == 1 || userType() == 2) {
    if (dbManager_) {
      dbManager_->updateDBinBackground();
      dbManager_->updateDataIntoMainDB();
    }
    clock().sleepFor(kDatabaseSettle);
  }
  const Counts c = backupCountsOf(m, true);
  sendProgress("Cancel", resultData(c));
  m.setRunningState(false);
  sessionLine("\nBackup operation cancelled");
  // Picks the one summary line that tells why the run was cancelled. The first three texts need a
  // changed backup set, and the more specific causes are tested before the general one. Without a
  // change, or for a timer backup with neither special cause, the user is named.
  if (isBackupSetChange_ && isVerifyNowButtonClicked_) {
    summaryLine("Unable to continue the backup operation. Reason : Backup operation cancelled since user clicked on "
                "Verify Now button .\n");
    isVerifyNowButtonClicked_ = false;
  } else if (isBackupSetChange_ && isExcludeModified_) {
    summaryLine("Unable to continue the backup operation. Reason : Backup operation cancelled since exclude "
                "settings are modified.\n");
    isExcludeModified_ = false;
  } else if (isBackupSetChange_ && !isTimerBackup_) {
    summaryLine("Backup operation cancelled since backup set is changed during on going backup\n");
  } else {
    summaryLine("Backup operation cancelled by the user\n");
  }
  operationMessage("Backup operation cancelled");
  onlineLogController()->setOperationStatus("Cancelled");
  services().sessionLogging->sessionLogsUploadWithOperationsDetails(subject(), uploadDetails(c, false));
  notifyBackupSet();
  const std::string end = sessionTime();
  sessionLine("\nEnd Time: " + upper(end));
  for (const auto& line : summaryBlock(c)) summaryLine(line);
  SessionInformation info = dayRecordOf(c, end);
  services().sessionLogging->sessionLogInformation(subject(), info);
  services().sessionLogging->postLogNotification(subject(), "Backup", "BackupOperationDidCancel", "Cancelled",
                                                 onlineLogController()->operationStartTime(), wallTime());
  pushStatus(2);
  services().sessionLogging->sendBackupStatusNotification(subject(), "Backup operation cancelled force fully", true);
  if (dbManager_) dbManager_->stopDBOperation();
  // Done after the database operation has been stopped, and for user type 1 only.
  if (userType() == 1 && host()) host()->deleteChecksumRecords(userName(), profile(), "Online");
  deleteControllerObj();
}

// Unlike the other ends it is not handed the manager, so it goes through manager_ and allows for
// it being null.
void VexloOperationController::operationDidFailWithOverQuota(const std::string& reason) {
  if (ended_.exchange(true)) {
    trace("A second end of the backup (over quota) is ignored: " + reason);
    return;
  }
  if (manager_) manager_->StopBackupSizeCalculation();
  enumerationDone_ = true;
  // Built by hand instead of through resultData, because this end reads no counts: the message
  // carries the reason and the run's flags only.
  Value data = Value::makeDictionary({{"ErrorString", Value(reason)},
                                      {"Profile", Value(profile())},
                                      {"isRemoteStart", Value(isRemoteStart_ ? "1" : "0")}});
  if (isBackupSetChange_) data.set("IsBackupSetChange", Value("Progress"));
  if (isTimerBackup_) data.set("isTimerBackup", Value(1));
  sendProgress("FailWithOverQuota", data);
  // The remote status is pushed once, at the end, with the over-quota status.
  if (manager_) manager_->setRunningState(false);
  sessionLine("You have utilized the allocated storage space. For further backups, upgrade your account.");
  residualThumbnails();
  timeMachineAttributes();
  operationMessage(kOverQuota);
  sessionLine(kOverQuota);
  summaryLine(kOverQuota);
  notifyBackupSet();
  onlineLogController()->setOperationStatus("Failure");
  services().sessionLogging->sessionLogsUploadWithOperationsDetails(subject(),
                                                                   Value::makeDictionary({{"opType", Value("Backup")}}));
  const std::string end = sessionTime();
  sessionLine("\nEnd Time: " + upper(end));
  pushStatus(1);
  // Filled in directly for the same reason. Files and bytes backed up are given as zero; only the
  // total comes from the progress records received so far.
  SessionInformation info;
  info.opType = "Backup";
  info.totalFileCount = totalFileCount();
  info.syncFileCount = 0;
  info.logFilePath = mBackupSessionFilePath();
  info.duration = MVUtility::getSessionDurationWithStartDate(onlineLogController()->operationStartTime(), end);
  info.backupSize = "0";
  info.alertString = kOverQuota;
  info.totalBackedUpFiles = 0;
  services().sessionLogging->sessionLogInformation(subject(), info);
  services().sessionLogging->postLogNotification(subject(), "Backup", "BackupOperationDidFail", "Failed",
                                                 onlineLogController()->operationStartTime(), wallTime());
  if (dbManager_) dbManager_->stopDBOperation();
  deleteControllerObj();
}

}  // namespace tarsel
