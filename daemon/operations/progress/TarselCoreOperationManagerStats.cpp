// The operation's counters: per-file updates, the corrections when engines
// skip, re-count or fail verification, and the reconciliation at the end of a
// backup that accounts for missing backup-set entries, names with a line
// break, unreadable folders and any remaining difference.
#include <algorithm>

#include "daemon/operations/TarselCoreOperationManager.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// The casts to unsigned char are needed because std::tolower is undefined for negative char values
// other than EOF.
bool containsIgnoringCase(const std::string& text, std::string_view part) {
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                    std::tolower(static_cast<unsigned char>(b)); });
  return it != text.end();
}

// The counters are unsigned: 3 minus 5 gives 0 here instead of wrapping to a huge count.
std::uint64_t minusClamped(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A null pointer or a value that is no array gives an empty list, and items that are not strings
// are dropped, so callers need no checks of their own.
std::vector<std::string> stringsOf(const Value* v) {
  std::vector<std::string> out;
  if (v && v->isArray()) {
    for (const auto& item : v->array()) {
      if (item.isString()) out.push_back(item.string());
    }
  }
  return out;
}


}  // namespace

// The pattern of the counters here: the public method takes mu_ and the Locked one does the work
// and expects mu_ to be held. Code that already holds the lock calls the Locked form.
void TarselCoreOperationManager::addConsideredFiles(std::uint64_t files, std::uint64_t bytes) {
  MutexLock g(mu_);
  addConsideredFilesLocked(files, bytes);
}

// Adds just the gap between what is counted and the totals, so it can raise the counts but not
// lower them. With 80 files counted and a total of 100 it adds 20; with 120 counted, std::min
// makes the difference 0 instead of letting it wrap.
void TarselCoreOperationManager::raiseConsideredFilesToTotals(std::uint64_t totalFiles, std::uint64_t totalBytes) {
  MutexLock g(mu_);
  const auto files = progressStatsModel_.fileCountConsideredForEngine();
  const auto bytes = progressStatsModel_.totalBackedUpFileSizeForEngine();
  addConsideredFilesLocked(totalFiles - std::min(files, totalFiles), totalBytes - std::min(bytes, totalBytes));
}

// totalFilesConsidered_ and the model's considered count grow by the same amount here; the bytes
// are kept in the model alone.
void TarselCoreOperationManager::addConsideredFilesLocked(std::uint64_t files, std::uint64_t bytes) {
  totalFilesConsidered_ += files;
  progressStatsModel_.setFileCountConsideredForEngine(progressStatsModel_.fileCountConsideredForEngine() + files);
  progressStatsModel_.setTotalBackedUpFileSizeForEngine(progressStatsModel_.totalBackedUpFileSizeForEngine() + bytes);
}

// Replaces the counts instead of adding to them. skipCount_ is left alone, so skips still waiting
// there are taken off the new figures by the next adjustment.
void TarselCoreOperationManager::setConsideredFiles(std::uint64_t files, std::uint64_t bytes) {
  MutexLock g(mu_);
  totalFilesConsidered_ = files;
  progressStatsModel_.setFileCountConsideredForEngine(files);
  progressStatsModel_.setTotalBackedUpFileSizeForEngine(bytes);
}

void TarselCoreOperationManager::updateSuccessForFileSize(std::uint64_t bytes) {
  MutexLock g(mu_);
  countSuccessLocked(bytes);
}

// The two byte totals have similar names: success adds to totalBackedUpSizeConsideredForEngine,
// while addConsideredFilesLocked() adds to totalBackedUpFileSizeForEngine.
void TarselCoreOperationManager::countSuccessLocked(std::uint64_t bytes) {
  auto& s = progressStatsModel_;
  s.setFileCountSuccessForEngine(s.fileCountSuccessForEngine() + 1);
  s.setTotalBackedUpSizeConsideredForEngine(s.totalBackedUpSizeConsideredForEngine() + bytes);
}

void TarselCoreOperationManager::updateSyncForFileSize(std::uint64_t bytes) {
  MutexLock g(mu_);
  countSyncLocked(bytes);
}

void TarselCoreOperationManager::countSyncLocked(std::uint64_t bytes) {
  auto& s = progressStatsModel_;
  s.setFileCountSyncForEngine(s.fileCountSyncForEngine() + 1);
  s.setTotalSyncFileSizeForEngine(s.totalSyncFileSizeForEngine() + bytes);
}

void TarselCoreOperationManager::updateSkipErrorForFileData(const TarselOperationErrorDataModel& error) {
  MutexLock g(mu_);
  updateSkipErrorLocked(error);
}

// A skipped file is not a failure; it leaves the considered count instead. The increment comes
// first so that this skip is part of the adjustment that follows.
void TarselCoreOperationManager::updateSkipErrorLocked(const TarselOperationErrorDataModel& error) {
  ++skipCount_;
  adjustConsideredFilesCountLocked();
  reportError(error);
}

// Locking the weak pointer keeps the controller alive during the call; when it is gone the error
// is dropped, though counts already changed stay. updateSkipErrorLocked() and
// updateFailureErrorLocked() call this with mu_ held, while the writeErrorLogs methods take no
// lock.
void TarselCoreOperationManager::reportError(const TarselOperationErrorDataModel& error) {
  if (auto c = controllerDelegate_.lock()) c->operationDidReceiveErrorFileData(error);
}

void TarselCoreOperationManager::updateFailureError(const TarselOperationErrorDataModel& error) {
  MutexLock g(mu_);
  updateFailureErrorLocked(error);
}

void TarselCoreOperationManager::updateFailureErrorLocked(const TarselOperationErrorDataModel& error) {
  // This directory clash without a file name is neither counted nor reported: the early return
  // comes before both. With a file name the same text is an ordinary failure.
  if (error.errorFileName().empty() &&
      containsIgnoringCase(error.errorDescription(), "kovra:(Directory) A file name with the same directory name already exists")) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "updateFailureError not increase the failure count in (directory) A file name with the same directory", true);
    return;
  }
  auto& s = progressStatsModel_;
  s.setFileCountFailureForEngine(s.fileCountFailureForEngine() + 1);
  // The code adds a second tally on top of the failure count: 1012 also raises
  // verificationFailedCount_, and 3001 or 3002 also raises the special errors. A special error
  // counted here is therefore part of the failures, not an addition to them.
  const auto code = error.errorCode();
  if (code == TarselOperationErrorDataModel::kCodeUpdateRetained) {
    ++verificationFailedCount_;
  } else if (code == TarselOperationErrorDataModel::kCodeFileDoesNotExist ||
             code == TarselOperationErrorDataModel::kCodePathNotFound) {
    s.setFileCountSpecialErrorForEngine(s.fileCountSpecialErrorForEngine() + 1);
  }
  reportError(error);
}

void TarselCoreOperationManager::adjustConsideredFilesCount() {
  MutexLock g(mu_);
  adjustConsideredFilesCountLocked();
}

// Takes the waiting skips off both considered counts in one go. With 10 considered and 3 skips the
// result is 7, and skipCount_ returns to 0 so that a later call does not subtract the same skips
// again. More skips than files gives 0.
void TarselCoreOperationManager::adjustConsideredFilesCountLocked() {
  if (skipCount_ == 0) return;
  // Until the engine files are complete the skips just pile up in skipCount_; the first call after
  // that settles them.
  if (operationData_->engineFileCreationState() != TarselOperationDataModel::kEngineFileCreationComplete) return;
  totalFilesConsidered_ = minusClamped(totalFilesConsidered_, skipCount_);
  progressStatsModel_.setFileCountConsideredForEngine(
      minusClamped(progressStatsModel_.fileCountConsideredForEngine(), skipCount_));
  skipCount_ = 0;
}

// Puts files back after skips: a is added to the considered counts and b is taken off the
// failures. Zero or negative arguments change nothing, which also keeps the casts to unsigned from
// producing huge numbers.
void TarselCoreOperationManager::reAdjustConsideredFilesCount(std::int64_t a, std::int64_t b) {
  {
    MutexLock g(mu_);
    writeTraceWithString("Readjusting counts due to skip error cases considered:" + std::to_string(a) +
                             " failure:" + std::to_string(b) +
                             " fileCountFailureForEngine:" + std::to_string(progressStatsModel_.fileCountFailureForEngine()) +
                             " fileCountConsideredForEngine:" +
                             std::to_string(progressStatsModel_.fileCountConsideredForEngine()) +
                             " totalFilesConsidered:" + std::to_string(totalFilesConsidered_),
                         false);
  }
  MutexLock g(mu_);
  auto& s = progressStatsModel_;
  if (a > 0) {
    totalFilesConsidered_ += static_cast<std::uint64_t>(a);
    s.setFileCountConsideredForEngine(s.fileCountConsideredForEngine() + static_cast<std::uint64_t>(a));
  }
  // All or nothing: with 2 failures and b of 3 the count stays at 2, it is not lowered to 0.
  if (b > 0 && s.fileCountFailureForEngine() >= static_cast<std::uint64_t>(b)) {
    s.setFileCountFailureForEngine(s.fileCountFailureForEngine() - static_cast<std::uint64_t>(b));
  }
  writeTraceWithString("After re-adjusting fileCountConsideredForEngine : " +
                           std::to_string(s.fileCountConsideredForEngine()) +
                           "|self.totalFilesConsidered: " + std::to_string(totalFilesConsidered_) +
                           " fileCountFailureForEngine : " + std::to_string(s.fileCountFailureForEngine()) +
                           " skipAdjustFileCount " + std::to_string(skipCount_),
                       false);
}

// Sends the log record without touching a counter. It goes straight to reportError(), because
// passing through updateFailureError() would count the file again after
// updateFileStatsWithMissingFilesCount() has done so.
void TarselCoreOperationManager::writeErrorLogsForMissingFileAndFoldersForPath(const std::string& path) {
  TarselOperationErrorDataModel e;
  e.setErrorDescription(fillPlaceholders("Error Info: [%@] %@ %@", {MVUtility::getSessionLogTime(clock()), path,
                                                                     "Reason : File / Folder does not exist"}));
  e.setErrorFileName(path);
  e.setFailureType(TarselOperationErrorDataModel::kFailureFile);
  e.setErrorCode(3001);
  reportError(e);
}

// Like the record for a missing path, this changes no counter; checkForFailureCountMismatch() adds
// these names to the failures before it calls here. Code 0 keeps them apart from the missing-file
// codes.
void TarselCoreOperationManager::writeErrorLogsForNewLineCharactersFileAndFoldersForPath(const std::string& path) {
  TarselOperationErrorDataModel e;
  e.setErrorDescription(fillPlaceholders("\nError Info: [%@] %@ %@",
                                         {MVUtility::getSessionLogTime(clock()), path,
                                          "Reason : File / Folder contains unsupported characters."}));
  e.setErrorFileName(path);
  e.setFailureType(TarselOperationErrorDataModel::kFailureFile);
  e.setErrorCode(0);
  reportError(e);
}

// Books missing backup-set entries as failures, writes their log records, then has the totals
// compared. A CDP start leaves out the first two steps but still reaches the comparison. Operation
// types other than online and local backup return at once.
void TarselCoreOperationManager::updateFileStatsWithMissingFilesCount() {
  const auto type = operationData_->operationType();
  if (type != OnlineBackup && type != LocalBackup) return;
  if (operationData_->operationStartType() != VexloCDPStartType) {
    const std::vector<std::string> m =
        engineInputFilesCreator_ ? engineInputFilesCreator_->missingFileBackupsetContent() : std::vector<std::string>{};
    const Value q =
        engineInputFilesCreator_ ? engineInputFilesCreator_->missingSyncFileBackupsetContentDetails() : Value::makeArray();
    const bool hasQ = q.isArray() && !q.array().empty();
    std::string mText;
    for (const auto& p : m) mText += p + ", ";
    writeTraceWithString("Adjusting File Counts after backup operation for missing backupset files (" + mText +
                             ") and missing synced files from db (" + std::to_string(hasQ ? q.array().size() : 0) + ")",
                         false);
    // l becomes the list of paths to log: it starts as a copy of m and loses the paths whose
    // database record has a nonzero status.
    std::vector<std::string> l = m;
    {
      MutexLock g(mu_);
      auto& s = progressStatsModel_;
      // When this is off no count changes here, yet the records further down are still written,
      // for the full list.
      if (notifySpecialFailureState_) {
        // n ends as the number of missing entries without a database record. Take 5 missing
        // entries and 3 records, two of them with status 0: those two move from sync to failure, n
        // becomes 2, and the second stage adds 2 to considered, failure and special. That makes 4
        // failures, and when all three paths are in m, l also keeps 4.
        std::int64_t n = static_cast<std::int64_t>(m.size());
        if (q.isArray()) {
          for (const auto& rec : q.array()) {
            const Value* path = rec.get("FILE_PATH");
            const Value* status = rec.get("BACKUP_STATUS");
            const std::int64_t st = status ? (status->isInteger() ? status->integer() : std::atoll(status->asString().c_str())) : 0;
            // A nonzero status changes no counter; the path is merely taken off the log list. It
            // still lowers n below, so the second stage does not count it either.
            if (st != 0) {
              if (path && path->isString()) l.erase(std::remove(l.begin(), l.end(), path->string()), l.end());
            } else {
              // The file was counted as synced and so is already within the considered count: it
              // changes sides from sync to failure and considered stays as it is. The check keeps
              // the unsigned count from wrapping below 0.
              if (s.fileCountSyncForEngine() == 0) {
                writeTraceWithString("Sync count already 0, cannot reduce further.", false);
              } else {
                s.setFileCountSyncForEngine(s.fileCountSyncForEngine() - 1);
              }
              s.setFileCountFailureForEngine(s.fileCountFailureForEngine() + 1);
              s.setFileCountSpecialErrorForEngine(s.fileCountSpecialErrorForEngine() + 1);
              if (s.fileCountSyncFetchedFromDB() > 0) s.setFileCountSyncFetchedFromDB(s.fileCountSyncFetchedFromDB() - 1);
            }
            // More database records than missing files would make n negative.
            n = std::max<std::int64_t>(n - 1, 0);
          }
        }
        if (hasQ) {
          writeTraceWithString("Completed first stage of adjusting file counts after considereing MISSING files sync:" +
                                   std::to_string(s.fileCountSyncForEngine()) +
                                   " failure:" + std::to_string(s.fileCountFailureForEngine()) +
                                   " special:" + std::to_string(s.fileCountSpecialErrorForEngine()) +
                                   " fetched:" + std::to_string(s.fileCountSyncFetchedFromDB()),
                               false);
        }
        // With serverType() 0 the whole of m is booked, whatever the records said, and the log
        // below uses m as well, so the choice has to stay the same in both places.
        if (operationData_->serverType() == 0) n = static_cast<std::int64_t>(m.size());
        const auto un = static_cast<std::uint64_t>(n);
        s.setFileCountConsideredForEngine(s.fileCountConsideredForEngine() + un);
        s.setFileCountFailureForEngine(s.fileCountFailureForEngine() + un);
        s.setFileCountSpecialErrorForEngine(s.fileCountSpecialErrorForEngine() + un);
        if (n != 0) {
          writeTraceWithString("Completed second stage of adjusting file counts for missing backupset files " +
                                   std::to_string(n) + " considered:" + std::to_string(s.fileCountConsideredForEngine()) +
                                   " failure:" + std::to_string(s.fileCountFailureForEngine()) +
                                   " special:" + std::to_string(s.fileCountSpecialErrorForEngine()),
                               false);
        }
      }
    }
    const auto& records = operationData_->serverType() == 0 ? m : l;
    for (const auto& p : records) writeErrorLogsForMissingFileAndFoldersForPath(p);
    if (engineInputFilesCreator_) {
      // Missing folders get a log record but are not added to the file counts.
      for (const auto& p : engineInputFilesCreator_->missingFolderBackupsetContent()) {
        writeErrorLogsForMissingFileAndFoldersForPath(p);
      }
    }
  }
  const auto state = operationData_->operationCurrentState();
  bool noFailure;
  {
    MutexLock g(mu_);
    noFailure = errorDataModel_.FailureType() == TarselOperationErrorDataModel::kFailureNone;
  }
  // After a failure, or in a failed or cancelled run, files not reached would show as a difference
  // and be booked as failures, so the comparison is left out. The scope above ends first because
  // checkForFailureCountMismatch() takes mu_ itself.
  if (noFailure && state != TarselOperationDataModel::kStateFailed && state != TarselOperationDataModel::kStateCancelled) {
    checkForFailureCountMismatch();
  }
}

// An empty key means that this kind of operation has no list; the caller then reads no file and
// works with zero names.
std::string TarselCoreOperationManager::newlineListKey() const {
  const auto detailed = operationData_->operationDetailedType();
  const auto start = operationData_->operationStartType();
  if (detailed == OnlineBackupOp) return start == VexloCDPStartType ? "CDPBackupeNewlineFilesList" : "OnlineNewlineFilesList";
  if (detailed == LocalBackupOp || detailed == LocalBackupWifiOp) return "LocalNewlineFilesList";
  if (detailed == OnlineBackupNetworkDriveOp) return "NetworkDriveNewlineFilesList";
  return "";
}

// Brings failure, success and sync up to the considered count. With 10 considered, 1 failure, 6
// successes and 1 sync the gap r is 2. One name with a line break raises failure to 2 and leaves r
// at 1, and the remainder raises it to 3, so 3 + 6 + 1 gives 10.
void TarselCoreOperationManager::checkForFailureCountMismatch() {
  const std::string listPath = fillPlaceholders(MVLocalizedString("FilePathForNewineFilesList"), {userName()});
  std::vector<std::string> newline;
  if (const std::string key = newlineListKey(); !key.empty()) {
    if (auto plist = readPlistFile(listPath); plist.isOk()) newline = stringsOf(plist.value().get(key));
  }
  const auto k = static_cast<std::int64_t>(newline.size());
  {
    MutexLock g(mu_);
    auto& s = progressStatsModel_;
    const std::uint64_t c = s.fileCountConsideredForEngine();
    const std::uint64_t f = s.fileCountFailureForEngine();
    const std::uint64_t sc = s.fileCountSuccessForEngine();
    const std::uint64_t y = s.fileCountSyncForEngine();
    const std::uint64_t accounted = f + sc + y;
    std::int64_t r = 0;
    // The two cases are split because the counts are unsigned. Too few accounted files give a
    // positive r; too many set the flag and leave r at 0, so no failure is taken back.
    if (c > accounted) {
      r = static_cast<std::int64_t>(c - accounted);
    } else if (c < accounted) {
      s.setDidFailureCountMismatchOccur(true);
      writeTraceWithString("While checking failure count for unexpected error ,negative failure count observed considered:" +
                               std::to_string(c) + " failure:" + std::to_string(f) + " success:" + std::to_string(sc) +
                               " sync:" + std::to_string(y),
                           false);
    }
    // Without a gap the names are added as failures on top. The considered count is set to k just
    // when it was 0, as when these names were the whole backup.
    if (k > 0 && r == 0) {
      writeTraceWithString("===== CheckForFailureCountMismatch : else condition for (remainingFilesCount > 0)  =======",
                           false);
      s.setFileCountFailureForEngine(s.fileCountFailureForEngine() + static_cast<std::uint64_t>(k));
      if (s.fileCountConsideredForEngine() == 0) s.setFileCountConsideredForEngine(static_cast<std::uint64_t>(k));
    } else {
      if (k > 0) {
        s.setFileCountFailureForEngine(s.fileCountFailureForEngine() + static_cast<std::uint64_t>(k));
        // r may fall below 0 here. With a gap of 2 and 3 names, failure rises by 3 and r becomes
        // -1, which the next step takes off again, so the net rise equals the original gap.
        r -= k;
        std::string list;
        for (const auto& p : newline) list += p + ", ";
        writeTraceWithString("ERROR  : [Increasing Failure count due to filename/filenames has new line characters : " +
                                 list + "  , fileCount : " + std::to_string(k) + "]",
                             false);
      }
      // When the names explain the gap exactly, r is 0 by now and the mismatch flag is not set by
      // this step; a remainder in either direction sets it.
      if (r != 0) {
        const std::int64_t now = static_cast<std::int64_t>(s.fileCountFailureForEngine()) + r;
        s.setFileCountFailureForEngine(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
        s.setDidFailureCountMismatchOccur(true);
        writeTraceWithString("Setting unexpected error and increasing Failure count due to difference in considered count "
                             "considered:" + std::to_string(s.fileCountConsideredForEngine()) +
                                 " success:" + std::to_string(sc) + " sync:" + std::to_string(y) +
                                 " remaining:" + std::to_string(r) +
                                 " failure:" + std::to_string(s.fileCountFailureForEngine()),
                             false);
      }
    }
  }
  // The records are written after the lock's scope has ended, from the local copy of the list.
  if (k > 0) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "====== Writing newline files error logs in  Log Detail  ===== ", false);
    for (const auto& p : newline) writeErrorLogsForNewLineCharactersFileAndFoldersForPath(p);
  }
  // Has to come last: the lists are emptied in the file once their names have been counted and
  // logged, so that the next run does not count them again.
  clearDataForLocalBackup();
}

void TarselCoreOperationManager::clearDataForLocalBackup() {
  writeTraceWithString(
      "====== ClearDataForLocalBackup : Removing all newline files from plist after backup operation for Local/CDP/NW "
      "backup ===== ",
      false);
  const std::string path = fillPlaceholders(MVLocalizedString("FilePathForNewineFilesList"), {userName()});
  auto plist = readPlistFile(path);
  // An unreadable file or one that is no dictionary is left untouched rather than replaced by a
  // new one.
  if (!plist.isOk() || !plist.value().isDictionary()) return;
  Value v = plist.value();
  // Works on a copy of the whole dictionary, so other keys survive the rewrite;
  // OnlineNewlineFilesList is not among those emptied. If the write fails, the old names stay in
  // the file and that is only traced.
  for (const char* key : {"LocalNewlineFilesList", "NetworkDriveNewlineFilesList", "CDPBackupeNewlineFilesList"}) {
    v.set(key, Value::makeArray());
  }
  if (auto st = writePlistFile(path, v); !st.isOk()) daemonTrace("Unable to write the file:(" + path + ")", false);
}

// Reports the folders that could not be read, one record for each string in the list file. No
// counter changes, and a file that cannot be read means no records.
void TarselCoreOperationManager::writeErrorLogsForPermissionDeniedFolders() {
  const auto type = operationData_->operationType();
  if (type != OnlineBackup && type != LocalBackup) return;
  // The local type is tested first, so the network drive list is used for online backups alone;
  // online backups of another detailed type take the general list.
  const char* key = type == LocalBackup ? "PermissionDeniedLocalFolderFilePath"
                    : operationData_->operationDetailedType() == OnlineBackupNetworkDriveOp ? "PermissionDeniedNetworkDriveFolderFilePath"
                                                                   : "PermissionDeniedFolderFilePath";
  const std::string path =
      fillPlaceholders(MVLocalizedString(key), {filePathManager_.homeDirectory(), userName()});
  auto plist = readPlistFile(path);
  if (!plist.isOk()) return;
  const Value& list = plist.value();
  // The list file holds a bare array at its top level, unlike the newline file, where the lists
  // sit under keys.
  for (const auto& folder : stringsOf(&list)) {
    TarselOperationErrorDataModel e;
    e.setErrorDescription(fillPlaceholders("Error Info: [%@] %@ %@", {MVUtility::getSessionLogTime(clock()), folder,
                                                                       "Reason : Operation not permitted"}));
    e.setErrorFileName(folder);
    e.setFailureType(TarselOperationErrorDataModel::kFailureFile);
    e.setErrorCode(3003);
    reportError(e);
  }
}

// This and the getters below return copies taken under mu_, so a caller can keep the result
// without the lock. Two separate calls may show different moments; figures that must agree with
// each other should come from one copy of the model.
TarselCoreOperationStatsModel TarselCoreOperationManager::progressStatsModel() const {
  MutexLock g(mu_);
  return progressStatsModel_;
}
TarselOperationErrorDataModel TarselCoreOperationManager::errorDataModel() const {
  MutexLock g(mu_);
  return errorDataModel_;
}
std::uint64_t TarselCoreOperationManager::totalFilesConsidered() const {
  MutexLock g(mu_);
  return totalFilesConsidered_;
}
std::uint64_t TarselCoreOperationManager::skipCount() const {
  MutexLock g(mu_);
  return skipCount_;
}
std::int64_t TarselCoreOperationManager::verificationFailedCount() const {
  MutexLock g(mu_);
  return verificationFailedCount_;
}
double TarselCoreOperationManager::cumulativeBytesTransferred() const {
  MutexLock g(mu_);
  return cumulativeBytesTransferred_;
}
std::int64_t TarselCoreOperationManager::blockCount() const {
  MutexLock g(mu_);
  return blockCount_;
}

}  // namespace tarsel
