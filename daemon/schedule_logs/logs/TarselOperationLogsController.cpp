// TarselOperationLogsController: naming, the details log and its buffers.
#include "daemon/schedule_logs/logs/TarselOperationLogsController.h"

#include <algorithm>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/logs/DetailsLogFile.h"
#include "daemon/schedule_logs/logs/LogsText.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/Utf16.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace {

// Cuts at the last slash without trimming first: "/a/b" gives "/a", "/a" gives "/", a bare name
// gives "", and "/a/b/" gives "/a/b" because the trailing slash counts as the last one.
std::string lastComponentRemoved(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Unlike lastComponentRemoved, drops trailing slashes before cutting: "/Volumes/Disk/" gives
// "Disk". The root "/" keeps its one slash and gives an empty name.
std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// services_ is declared before clock_ and support_, so it is already filled when their
// initialisers read it; keep that member order. The default operation model keeps operation_
// non-null, as operationType() and startType() read it unchecked.
TarselOperationLogsController::TarselOperationLogsController(Services services)
    : services_(std::move(services)),
      clock_(requireClock(services_.clock, "TarselOperationLogsController")),
      support_(*services_.accounts),
      operation_(std::make_shared<TarselOperationDataModel>()) {}

TarselOperationLogsController::~TarselOperationLogsController() = default;

std::int32_t TarselOperationLogsController::operationType() const { return operation_->operationType(); }
std::int32_t TarselOperationLogsController::startType() const { return operation_->operationStartType(); }
bool TarselOperationLogsController::isOnline() const { return operationType() == 0 || operationType() == 2; }

void TarselOperationLogsController::writeTraceWithString(const std::string& text, bool flush) const {
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(
      fillPlaceholders("[%@] %@ ", {operation_->operationNameForTrace(), text}), flush);
}

// Only an online backup (type 0) reaches the operation trace through here; for other types the
// call does nothing. The prefix is the string built by setStartType, so it is empty until naming
// has run.
void TarselOperationLogsController::writeOperationTraceWithString(const std::string& text, bool flush) const {
  if (operationType() != 0) return;
  MVBackupProgressLogger::progressLogger().logOperationTrace(
      fillPlaceholders("[%@] %@ ", {logs_.isIntOrSchForBackupStr, text}), flush);
}

void TarselOperationLogsController::skipped(const char* what) const {
  writeTraceWithString(std::string("Operation logs: no ") + what + " in this daemon; skipped", false);
}

// --- Initialisation and naming ---

void TarselOperationLogsController::initializeLogsInfoWithUserData(
    const TarselUserData& user, const std::string& profile, std::shared_ptr<TarselOperationDataModel> operation,
    const std::optional<std::vector<std::string>>& restoreSet) {
  // A null operation keeps the model already held, so operation_ stays dereferenceable for the
  // rest of the setup.
  if (operation) operation_ = std::move(operation);
  dataSet_.reset();
  // An empty set counts as no set: dataSet_ stays unset and setDetailTypeAndDataSetArray reads the
  // restore set from its file instead.
  if (restoreSet && !restoreSet->empty()) dataSet_ = *restoreSet;
  userObject_ = user;
  logs_.profile = profile;
  // The support paths depend on user, profile and drive, so these are set before
  // setOperationDetails, which reads the data set lists through support_.
  support_.setTarselUserName(user.userName());
  support_.setProfileName(profile);
  support_.setDestinationDrive(operation_->localBackupDrivePath(), false);
  // Reset first, so that a profile missing from the accounts leaves home_ empty instead of keeping
  // an earlier one. createDetailsFileForLogs then stops without making a file.
  home_.clear();
  files_ = ProfileFiles();
  if (services_.accounts)
    if (auto account = services_.accounts->byName(profile)) {
      home_ = account->home;
      files_ = ProfileFiles(account->uid, account->gid, profile);
    }
  logs_.startTime = upperAscii(MVUtility::getSessionLogTime(clock_));
  logs_.status = "Inprogress";
  setOperationDetails();
  if (isOnline()) {
    if (services_.reports) services_.reports->sessionLogStart(*this);
    else skipped("session log");
  }
}

// Order matters at the end: setStartType builds its text from operationDetailName, which
// setDetailTypeAndDataSetArray fills. The trace comes last because it prints the finished names.
void TarselOperationLogsController::setOperationDetails() {
  setLocation();
  setOperationCode();
  setDetailTypeAndDataSetArray();
  setStartType();
  writeTraceWithString(fillPlaceholders("Initial setting for logs with Operation detail name is : %@ and type is: %@",
                                        {logs_.operationDetailName, logs_.operationTypeName}),
                       true);
}

// Clears its four fields first, so an operation type outside 0 to 3 leaves them empty instead of
// showing an earlier operation's values.
void TarselOperationLogsController::setLocation() {
  const std::int32_t type = operationType();
  logs_.operationTypeName.clear();
  opName_.clear();
  locationType_.clear();
  logs_.opLocation.clear();
  if (type == 0 || type == 1) {
    logs_.operationTypeName = "Backup";
    opName_ = "backed up";
  } else if (type == 2 || type == 3) {
    logs_.operationTypeName = "Restore";
    opName_ = "Restored";
  }
  if (type == 0) {
    locationType_ = "account";
    logs_.opLocation = userObject_.mpcName();
  } else if (type == 1) {
    locationType_ = "device";
    const std::string ldb = fillPlaceholders(MVLocalizedString("LDBLocalFolder"),
                                             {operation_->localBackupDrivePath(), userObject_.userName()});
    // A non-zero account type puts the server root in the location; type zero, or no account
    // details service, uses the machine folder name.
    const bool keepsRoot = services_.accountDetails && services_.accountDetails->typeOfUser(userObject_.userName()) != 0;
    // Swaps the last component of the local folder for the chosen name: a folder "/Volumes/D/x/u"
    // with the name "m" becomes "/Volumes/D/x/m".
    logs_.opLocation = lastComponentRemoved(ldb) + "/" + (keepsRoot ? userObject_.serverRoot() : userObject_.mpcName());
  } else if (type == 2 || type == 3) {
    locationType_ = "restore location";
    logs_.opLocation = operation_->restoreDestinationPath();
  }
}

void TarselOperationLogsController::setOperationCode() {
  const std::int32_t type = operationType();
  const std::int32_t start = startType();
  const bool interactive = start == InteractiveStartType;
  const bool scheduled = start == ScheduleStartType;
  using K = OperationKind;
  // Sync is the fallback for a type and start that match no branch below. The continuous case is
  // tested last, so it applies only when no earlier pair has matched.
  K kind = K::Sync;
  if (type == OnlineBackup && (interactive || start == CDPDedupStartType)) kind = K::Backup;
  else if (type == OnlineBackup && scheduled) kind = K::ScheduledBackup;
  else if (type == OnlineRestore && interactive) kind = K::Restore;
  else if (type == LocalBackup && interactive) kind = K::LocalBackup;
  else if (type == LocalRestore && interactive) kind = K::LocalRestore;
  else if (type == OnlineRestore && scheduled) kind = K::ScheduleRestore;
  else if (type == LocalBackup && scheduled) kind = K::LocalScheduledBackup;
  else if (start == VexloCDPStartType) kind = K::ContinuousBackup;
  logs_.opCode = operationKindCode(kind);
}

// A file that can't be read or isn't an array gives an empty list, and elements that aren't
// strings are skipped, so callers need no error path.
std::vector<std::string> TarselOperationLogsController::setListFromArrayFile(std::int32_t code) const {
  std::vector<std::string> out;
  if (auto list = UserFiles::readPlist(support_.pathForApplicationFile(code)); list && list->isArray())
    for (const Value& v : list->array())
      if (v.isString()) out.push_back(v.string());
  return out;
}

// The paths are the dictionary's keys; the values are ignored. With a member, the keys come from
// that nested dictionary: {"Disk": {"/a": 1, "/b": 1}} and "Disk" give "/a" and "/b". A missing
// member gives an empty list.
std::vector<std::string> TarselOperationLogsController::setListFromDictionaryFile(std::int32_t code,
                                                                                  const std::string& member) const {
  std::vector<std::string> out;
  auto dict = UserFiles::readDictionary(support_.pathForApplicationFile(code));
  if (!dict) return out;
  // keys points into dict, so dict must stay alive and unchanged until the loop has copied the
  // names out.
  const Value* keys = &*dict;
  if (!member.empty()) keys = dict->get(member);
  if (keys && keys->isDictionary())
    for (const auto& [k, v] : keys->dictionary()) out.push_back(k);
  return out;
}

// The detailed types 0, 8, 9 and 1 are tested before the operation type and decide the name alone;
// only the others fall through to the restore branches. When nothing matches, the name stays
// "Backup" with an empty list.
void TarselOperationLogsController::setDetailTypeAndDataSetArray() {
  const std::int32_t detailed = operation_->operationDetailedType();
  const std::int32_t type = operationType();
  std::vector<std::string> list;
  std::string name = "Backup";
  if (detailed == 0) {
    list = setListFromArrayFile(20);
  } else if (detailed == 8 || detailed == 9) {
    name = "Local backup";
    list = setListFromArrayFile(21);
  } else if (detailed == 1) {
    name = "Network and External drive backup";
    list = setListFromArrayFile(120);
  } else if (type == 2) {
    name = "Restore";
    const auto version = operation_->versionModel();
    if (detailed == 3 && (operation_->serverType() != 0 || operation_->trashRestoreType() == 1))
      list = setListFromDictionaryFile(2);
    else if (detailed == 5)
      list = setListFromDictionaryFile(3);
    else if ((detailed == 6 || detailed == 7) && version && version->versionRestoreType() == 1)
      list = {version->fileName()};
    else
      list = dataSet_ ? *dataSet_ : setListFromDictionaryFile(111);
  } else if (type == 3) {
    name = "Local restore";
    // Without a set from the caller, the file is read under the drive's last path component, so
    // "/Volumes/Disk" looks up the member "Disk".
    list = dataSet_ ? *dataSet_ : setListFromDictionaryFile(112, lastComponent(operation_->localBackupDrivePath()));
  }
  logs_.operationDetailName = name;
  std::string content;
  // Joins with newlines between entries, none at the end, and gives each entry a leading slash:
  // "a" and "/b" become "/a\n/b". An empty entry becomes "/".
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) content += "\n";
    if (list[i].empty() || list[i][0] != '/') content += "/";
    content += list[i];
  }
  logs_.dataSetcontent = content;
}

// Appends to the field, so text already there stays in front. Restores use the detail name
// whatever the start type; "Local backup" with start 1 gives "Scheduled local backup", and starts
// 2 and 3 drop the detail name.
void TarselOperationLogsController::setStartType() {
  const std::int32_t type = operationType();
  const std::int32_t start = startType();
  const std::string& detail = logs_.operationDetailName;
  if (type == 2 || type == 3) logs_.isIntOrSchForBackupStr += detail;
  else if (start == 0) logs_.isIntOrSchForBackupStr += "Interactive " + lowerAscii(detail);
  else if (start == 1) logs_.isIntOrSchForBackupStr += "Scheduled " + lowerAscii(detail);
  else if (start == 2 || start == 3) logs_.isIntOrSchForBackupStr += "Continuous data protection";
  else logs_.isIntOrSchForBackupStr += detail;
}

void TarselOperationLogsController::setVersionAndOtherStr() {
  version_ = fillPlaceholders("%@ version: %@", {MVLocalizedString("ApplicationName"), TARSEL_BUNDLE_VERSION});
  releaseDate_ = fillPlaceholders("Release date: %@", {TARSEL_RELEASE_DATE});
  computerName_ = fillPlaceholders("Computer name: %@", {services_.computer ? services_.computer->currentMachineName() : ""});
}

// --- Start ---

void TarselOperationLogsController::updateTaskStartStatusInLogFiles() {
  // The details file comes first, so its path is already in logs_ when the reports are handed this
  // controller. Continuous backups (start 2) send no remote start.
  createDetailsFileForLogs();
  if (startType() != 2) {
    if (services_.reports) services_.reports->remoteStart(*this);
    else skipped("remote management reports");
  }
  showProgressInViewLogs();
}

// Only formats fields set earlier: the version, release date and computer name come from
// setVersionAndOtherStr, the rest from initialisation. Without those calls the lines appear with
// empty values.
std::string TarselOperationLogsController::headerText() const {
  std::string text = fillPlaceholders("%@ (%@)", {version_, releaseDate_});
  text += fillPlaceholders("\nUsername: %@", {userObject_.userName()});
  text += "\n\nOperation type: " + logs_.isIntOrSchForBackupStr;
  text += fillPlaceholders("\n%@", {computerName_});
  if (operationType() == 3) text += fillPlaceholders("\nRestore from: %@", {operation_->localBackupDrivePath()});
  text += fillPlaceholders("\n%@ location: '%@' \n \n", {logs_.operationDetailName, logs_.opLocation});
  text += fillPlaceholders("%@ set content:\n", {logs_.operationDetailName}) + logs_.dataSetcontent;
  text += fillPlaceholders("\n\nStart time: %@", {logs_.startTime});
  text += "\n";
  return text;
}

void TarselOperationLogsController::createDetailsFileForLogs() {
  setVersionAndOtherStr();
  MutexLock lock(mu_);
  // Cleared before the checks, so each early return leaves the path empty; the "_info" and summary
  // writers test for that and write nothing.
  detailsPath_.clear();
  logs_.pathForDetailsLogFile.clear();
  const std::string base = support_.pathForApplicationFile(42);
  if (base.empty() || home_.empty()) {
    writeTraceWithString("No logs folder for profile " + logs_.profile, true);
    return;
  }
  const std::string folder = base + "/" + logs_.operationTypeName;
  if (Status s = files_.makeFolders(folder); !s.isOk()) {
    writeTraceWithString("Details log folder: " + s.message(), true);
    return;
  }
  isWriteLogsInMid_ = false;
  std::string path;
  if (startType() != 2) {
    path = folder + "/" + MVUtility::getLogTime(clock_);
  } else {
    // Only the date part of the time goes into the name, with a fixed "-00-00-00", so the
    // continuous sessions of one day share a file. The space after the slash is part of the name.
    const std::string day = MVUtility::getSessionLogTime(clock_).substr(0, 10);
    path = folder + "/ " + day + "-00-00-00";
    offSetNumber_ = 0;
    // When that day's file already has content, the new session is written in insert mode, with
    // offSetNumber_ as its position; a missing or empty file is written normally.
    if (auto size = files_.fileSize(path); size && *size > 0) isWriteLogsInMid_ = true;
  }
  detailsPath_ = path;
  logs_.pathForDetailsLogFile = path;
  writeDataAtTheOffSet(path, headerText());
}

// A failed write is traced and not returned, so a log problem doesn't reach the callers. The
// caller must hold mu_, which guards the insert state passed here.
void TarselOperationLogsController::writeDataAtTheOffSet(const std::string& path, const std::string& text) {
  if (Status s = DetailsLogFile::writeDataAtTheOffSet(files_, path, text, isWriteLogsInMid_, offSetNumber_); !s.isOk())
    writeTraceWithString("Details log not written: " + s.message(), false);
}

// --- Progress ---

void TarselOperationLogsController::updateProgressInLogsFileWithMsg(const std::optional<std::string>& line,
                                                                    const TarselOperationErrorDataModel* error,
                                                                    bool flush) {
  MutexLock lock(mu_);
  if (line) {
    // An empty line is not sent to the session log, but it still goes through the buffer; the end
    // block passes one just to force a flush.
    if (!line->empty() && services_.reports) services_.reports->sessionLogLine(*this, *line);
    logDetailsSuccessFileStr_ += *line;
    logDetailsSuccessFileStr_ += "\n";
    // The extra one counts the newline. The buffer is written once the count passes 51199: a line
    // of 99 units added to 51100 makes 51200 and triggers the write.
    successUnits_ += utf16::length(*line) + 1;
    if (successUnits_ > kBufferLimit || flush) {
      writeDataAtTheOffSet(detailsPath_, logDetailsSuccessFileStr_);
      logDetailsSuccessFileStr_.clear();
      successUnits_ = 0;
      // Removals run only just after the buffer has been written, since a line to be removed might
      // otherwise still be in memory and not in the file. Without a flush they wait until ten
      // names have gathered.
      if (!updateRetainEntries_.empty() && (flush || updateRetainEntries_.size() >= 10)) removeSuccesfileEntries();
    }
    writeOperationTraceWithString(*line, false);
  }
  if (error || (flush && !logErrorStr_.empty())) {
    // With flush the entry is a bare newline and error is not read, so it may be null. Without
    // flush the condition above guarantees that error is set.
    const std::string entry = flush ? std::string("\n") : error->errorDescription() + "\n";
    logErrorStr_ += entry;
    errorUnits_ += utf16::length(entry);
    const bool full = errorUnits_ > kBufferLimit && logErrorStr_ != "\n";
    // An error passed without a progress line is written at once; one passed along with a line
    // waits until the buffer is full or flushed.
    if (full || !line || flush) {
      if (!detailsPath_.empty())
        if (Status s = files_.append(detailsPath_ + "_info", logErrorStr_); !s.isOk())
          writeTraceWithString("Error log not written: " + s.message(), false);
      // Emptied even when there is no file or the append failed, so those entries are dropped and
      // not retried, and the buffer cannot keep growing.
      logErrorStr_.clear();
      errorUnits_ = 0;
    }
  }
}

// The details log isn't touched here: the names are only queued, and a later
// updateProgressInLogsFileWithMsg call removes the lines once its buffer is written.
void TarselOperationLogsController::removeSuccessFileEntries(const std::vector<std::string>& names) {
  MutexLock lock(mu_);
  if (services_.reports) services_.reports->sessionLogRemove(*this, names);
  updateRetainEntries_.insert(updateRetainEntries_.end(), names.begin(), names.end());
}

void TarselOperationLogsController::removeSuccesfileEntries() {
  // The offset is handed over only in insert mode; otherwise a null pointer is passed. The queue
  // is emptied afterwards even on failure, so a failed removal is not tried again.
  if (Status s = DetailsLogFile::removeSuccessLines(files_, detailsPath_, updateRetainEntries_,
                                                    isWriteLogsInMid_ ? &offSetNumber_ : nullptr);
      !s.isOk())
    writeTraceWithString("Success lines not removed: " + s.message(), false);
  updateRetainEntries_.clear();
}

// --- End block, summary ---

void TarselOperationLogsController::updateTaskCompleteStatusInDetailsLogsFile() {
  // The end time, final status and error text must already be in logs_, as this only formats them.
  std::string block = fillPlaceholders("\nEnd time: %@", {logs_.endTime});
  block += fillPlaceholders("\n\n%@\n\n", {logs_.finalStatusStr});
  if (stats_.didFailureCountMismatchOccur()) block += fillPlaceholders("\n%@\n\n", {logs_.opExtraData});
  // An error text containing "unexpected error" is left out of the details log, though the summary
  // still prints it.
  if (!logs_.errorStr.empty() && !MVUtility::isStringContainsKeyStringCaseInsesitive(logs_.errorStr, "unexpected error"))
    block += fillPlaceholders("\n\n%@\n", {logs_.errorStr});
  if (operationType() == 0) block += fillPlaceholders("Bandwidth throttle value: %@", {getBandwidthThrottleVale()});
  if (logs_.isPowerOffAfterScheduleJobCompletion)
    block += "\nYou have selected full power shutdown option, now Mac is shutting down.";
  if (startType() == 2) block += fillPlaceholders("\n%@", {logs_.fileCountInfoStr});
  if (startType() == 1 && !logs_.scheduleEmailLogString.empty())
    block += fillPlaceholders("\n\n%@", {logs_.scheduleEmailLogString});
  block += "\n " + std::string(50, '-') + "\n";
  {
    // The block goes straight into the buffer, bypassing the session log and the operation trace.
    // This scope releases mu_ before updateProgressInLogsFileWithMsg takes it again.
    MutexLock lock(mu_);
    logDetailsSuccessFileStr_ += block;
    successUnits_ += utf16::length(block);
  }
  updateProgressInLogsFileWithMsg(std::string(), nullptr, true);
  // The blank error makes the pointer non-null, so this last call appends a newline to the "_info"
  // file even though the flush before it has emptied the error buffer.
  const TarselOperationErrorDataModel none;
  updateProgressInLogsFileWithMsg(std::nullopt, &none, true);
}

void TarselOperationLogsController::createSummaryFileForLogs() {
  std::string text = fillPlaceholders("Start time: %@\n", {logs_.startTime});
  text += fillPlaceholders("End time: %@\n", {logs_.endTime});
  text += logs_.fileCountInfoStr;
  // The cut-off text needs both cancellation type 1 and the status "Cancelled", so the result word
  // must be decided before the summary is made.
  if (operation_->operationCancellationType() == 1 && logs_.status == "Cancelled")
    text += fillPlaceholders(
        "\n\n%@ operation cancelled %@\n\n",
        {logs_.operationDetailName,
         fillPlaceholders("due to cut off time (%@) set by you. Click here to edit the cut-off time.\nSome files "
                          "selected for backup may not have been backed up.",
                          {getCutOfTime()})});
  else
    text += fillPlaceholders("\n\n%@\n\n", {logs_.finalStatusStr});
  if (!logs_.errorStr.empty()) text += logs_.errorStr + "\n";
  text += fillPlaceholders("\n%@\n", {logs_.opExtraData});
  std::string path;
  {
    // Copies the guarded path under the lock, so that the summary file is written without holding
    // up progress lines.
    MutexLock lock(mu_);
    path = detailsPath_;
  }
  if (!path.empty())
    if (Status s = files_.writeAtomically(path + ".summary", text); !s.isOk())
      writeTraceWithString("Summary not written: " + s.message(), true);
  // A continuous session's log ends with this summary when it is uploaded.
  if (startType() == 2) cdpCompletionLog_ = text;
  MVBackupProgressLogger::progressLogger().logOperationTrace(text, true);
}

// The user's own dictionary, if present, replaces the general preferences as a whole and isn't
// merged with them. With throttling enabled, the idle-state file picks the idle or the auto-pause
// key; otherwise the plain key is used. A missing file or key gives "100".
std::string TarselOperationLogsController::getBandwidthThrottleVale() const {
  Value prefs(Value::Dictionary{});
  if (auto read = UserFiles::readDictionary(MVLocalizedString("DeamonPreferencePath"))) prefs = *read;
  if (const Value* mine = prefs.get(userObject_.userName()); mine && mine->isDictionary()) prefs = *mine;
  std::string key = "BandwidthThrottleKey";
  if (const Value* on = prefs.get("EnableBandwidthThrottleKey"); on && on->asBool())
    key = MVUtility::isFileExists(MVLocalizedString("SystemIdleStateFilePath")) ? "BandwidthThrottleForIdleKey"
                                                                               : "BandwidthThrottleAutoPauseKey";
  const Value* value = prefs.get(key);
  return value ? value->asString() : "100";
}

}  // namespace tarsel
