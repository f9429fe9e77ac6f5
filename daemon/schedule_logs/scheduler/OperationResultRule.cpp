/*
 * Turns the facts of a finished operation into a status word, a code and the sentences its logs
 * show. decideOperationResult runs first and walks an ordered chain of cases, each of which stores
 * its answer through storeResult and returns. A backup with failed files goes to shareRule, which
 * weighs two failure shares against their thresholds. operationResultTexts then takes that result
 * and builds the count lines, the notes and the error text. FindOperationStatus is a separate,
 * simpler rule that works on bare counts. No state is kept between calls; trace lines travel back
 * inside the returned structs.
 */
#include "daemon/schedule_logs/scheduler/OperationResultRule.h"

#include <algorithm>
#include <cstdio>

#include "daemon/schedule_logs/logs/LogsText.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// Used in trace lines only; the special files themselves are counted by the stats model.
constexpr const char* kSpecialPhrase = "\"filepath not found no such file directory\"";

// Tests that the key is there, not its value, so a key stored with 0 still counts as present.
bool has(const TarselOperationDataModel::ExtraData& extra, const char* key) { return extra.count(key) != 0; }

// Types 0 and 1 both count as backups; the texts below word any other type as a restore.
bool isBackup(std::int32_t operationType) { return operationType == 0 || operationType == 1; }

std::string u64(std::uint64_t v) { return std::to_string(v); }

// The cases of decideOperationResult and shareRule set code, word and sentence together here, so
// the three cannot disagree. Traces are left to the caller.
void storeResult(const OperationResultFacts& f, OperationResult& r, std::int64_t code, const char* word,
                 std::string sentence) {
  r.statusCode = code;
  r.status = word;
  r.finalStatusStr = std::move(sentence);
  // The extra line depends on the facts and not on the case that failed, so any Failure of a
  // backup that considered no file and carries no error gets it. It tests r.status, which must
  // therefore be set first.
  if (r.status == "Failure" && !f.hasError && f.stats.fileCountConsideredForEngine() == 0 && isBackup(f.operationType))
    r.finalStatusStr += "\nThere are no files to backup.";
}

std::string failed(const OperationResultFacts& f) { return fillPlaceholders("%@ operation failed.", {f.detailName}); }

// Case 5.2: a backup with failed files.
void shareRule(const OperationResultFacts& f, OperationResult& r) {
  // The shares are taken of succeeded plus failed files; the considered and already present counts
  // are not added. With 96 succeeded, 4 failed and 2 of the special kind, total is 100,
  // failedShare is 4 and specialShare is 2. A total of 0 gives shares of 0 instead of a division
  // by zero.
  const std::uint64_t failedCount = f.stats.fileCountFailureForEngine();
  const std::uint64_t special = f.stats.fileCountSpecialErrorForEngine();
  const auto total = static_cast<std::int32_t>(f.stats.fileCountSuccessForEngine() + failedCount);
  const double failedShare = total != 0 ? static_cast<double>(failedCount) * 100.0 / total : 0.0;
  const double specialShare = total != 0 ? static_cast<double>(special) * 100.0 / total : 0.0;
  char line[512];
  std::snprintf(line, sizeof line,
                "Operation Failed With failurenotification percentage %d failed files count %llu | %s "
                "filefailurenotification percentage %d failed files count with specific error %llu | Total count %d",
                static_cast<int>(f.failureThreshold), static_cast<unsigned long long>(failedCount),
                "\"no such file directory\"", static_cast<int>(f.specialFailureThreshold),
                static_cast<unsigned long long>(special), total);
  // The text is copied into the trace list, so the same buffer can be used again below for the
  // special share.
  r.traces.emplace_back(line);
  // A threshold is inclusive: at 5 percent, 5 failed of 100 is still within and 6 is not. A share
  // of 0 does not count as within for normal failures, while for special ones it always does, even
  // with a threshold of 0.
  const bool normalWithin = failedShare > 0 && failedShare <= static_cast<double>(f.failureThreshold);
  const bool specialWithin = specialShare <= 0 || specialShare <= static_cast<double>(f.specialFailureThreshold);
  // From here to the final test only traces are written. They follow the two flags and do not
  // change the result, but their order is the order in which the log shows them.
  if (normalWithin) {
    r.traces.emplace_back("Considering intial success* for normal failure percentage");
    if (specialShare == 0)
      r.traces.push_back(std::string("Considering Overall success* for normal failure percentage as no file with ") +
                         kSpecialPhrase + " error");
  }
  if (specialShare > 0 && specialWithin) {
    r.traces.push_back(std::string("Considering intial success* ") + kSpecialPhrase + " error");
    if (normalWithin)
      r.traces.emplace_back(
          "Considering Overall success* as shouldConsiderSuccessStarForNormalFailure = YES "
          "&&shouldConsiderSuccessStarForSpecialFailure = YES");
  }
  if (!specialWithin) {
    std::snprintf(line, sizeof line, "%f", specialShare);
    r.traces.push_back(std::string("Not Considering intial success* for ") + kSpecialPhrase +
                       " error due to specialErrorpercentage " + line);
  }
  if (!normalWithin && specialShare == 0)
    r.traces.emplace_back(
        "Not Considering Overall success* as specialErrorpercentage = 0 and "
        "shouldConsiderSuccessStarForNormalFailure = NO");
  if (!normalWithin || !specialWithin)
    r.traces.emplace_back(
        "Not Considering Overall success* as shouldConsiderSuccessStarForNormalFailure = NO "
        "shouldConsiderSuccessStarForSpecialFailure = NO");
  // Both shares must be within their limits. A count mismatch overrides them, because the shares
  // rest on those counts: 4 failed of 100 is then a Failure in spite of a threshold of 5.
  if (normalWithin && specialWithin && !f.stats.didFailureCountMismatchOccur())
    storeResult(f, r, 0, "Success*", fillPlaceholders("%@ operation completed successfully*.", {f.detailName}));
  else
    storeResult(f, r, 1, "Failure", failed(f));
}

}  // namespace

// The text is set into the middle of a sentence that adds its own full stop, so the reasons end
// without one. Type 6 depends on who started the run: only startType 2 names the other backup,
// other values read as a stop by the user. A type not listed, such as 7, gives an empty text.
std::string reasonForCancel(std::int32_t cancellationType, std::int32_t startType, const std::string& cutOffTime) {
  switch (cancellationType) {
    case 0: return "by the user";
    case 1:
      return fillPlaceholders(
          "due to cut off time (%@) set by you.\nSome files selected for backup may not have been backed up",
          {cutOffTime});
    case 2: return "due to low battery";
    case 3: return "since user clicked on Verify Now button";
    case 4: return "since exclude settings are modified";
    case 5: return "since backup set is changed during on going backup";
    case 6: return startType == 2 ? "as interactive/scheduled backup is initiated" : "by the user";
    case 8: return "Device deleted from account";
    case 9: return "as user modified CPU optimization settings";
    default: return "";
  }
}

// The order of the cases is the rule: a stop wins over a failed state, that over missing or
// unreadable backup set content, that over failed files, and only then can a run count as Success.
// Moving a case changes the result of runs to which several apply.
OperationResult decideOperationResult(const OperationResultFacts& f) {
  OperationResult r;
  const auto& stats = f.stats;
  const std::string fullDiskAccess = fillPlaceholders(
      "add %@ and %@ under Full Disk Access in Security and Privacy pane from System Preferences.",
      {f.applicationExecName, f.daemonExecName});
  // A stopped run is Cancelled with code 2 even when files failed before the stop. Type 8, a
  // device deleted from the account, is the exception and is stored as a Failure with code 1.
  if (f.status == 3) {
    const std::string reason = reasonForCancel(f.cancellationType, f.startType, f.cutOffTime);
    if (f.cancellationType == 8)
      storeResult(f, r, 1, "Failure",
                  fillPlaceholders("Unable to perform the %@ operation.\nReason: %@", {lowerAscii(f.detailName), reason}));
    else
      storeResult(f, r, 2, "Cancelled", fillPlaceholders("%@ operation cancelled %@.", {f.detailName, reason}));
    return r;
  }
  if (f.currentState == TarselOperationDataModel::kStateFailed) {
    storeResult(f, r, 1, "Failure", failed(f));
    return r;
  }
  // Missing content decides only when startType is not 2 and the notify setting is on. Otherwise
  // the run falls through and is judged by the cases below, so it can still end as Success.
  if (has(f.extraData, "EDMissingBackupsetContent") && f.startType != 2 && f.notifySpecialFailureState) {
    std::string reasons = "Reason(s): \nOne or more folder(s) in the backup set are missing.";
    const auto folders = f.extraData.find("EDPermissionDeniedBackupsetFolders");
    // Here the value must be non-zero for the permission reason to be added, whereas the next case
    // asks only whether the key exists.
    if (folders != f.extraData.end() && folders->second != 0) {
      reasons += "\nMissing permission for one or more files / folders in the backup set content. To enable access, " +
                 fullDiskAccess;
      r.traces.emplace_back("Setting Status as failure as missing permission for backupset folders");
    }
    storeResult(f, r, 1, "Failure", fillPlaceholders("%@ operation failed.\n%@ ", {f.detailName, reasons}));
    r.traces.emplace_back("Setting Status as failure as backupset content is missing");
    return r;
  }
  if (has(f.extraData, "EDPermissionDeniedBackupsetFolders")) {
    storeResult(f, r, 1, "Failure",
                fillPlaceholders("%@ operation failed. Reason: Missing permission for one or more files / folders in "
                                 "the backup set content. To enable access, %@",
                                 {f.detailName, fullDiskAccess}));
    r.traces.emplace_back("Setting Status as failure as missing permission for backupset folders");
    return r;
  }
  // An error of the retry type skips this case, so the failed files are not weighed and the run is
  // decided by its status and counts below.
  if (stats.fileCountFailureForEngine() != 0 &&
      !(f.hasError && f.errorFailureType == TarselOperationErrorDataModel::kFailureRetry)) {
    // Thresholds apply to backups alone; one failed file is enough to fail a restore.
    if (!isBackup(f.operationType)) storeResult(f, r, 1, "Failure", failed(f));
    else shareRule(f, r);
    return r;
  }
  // A completed run that considered no file does not pass here. It reaches the last case, and for
  // a backup without an error storeResult then yields "Backup operation failed." followed by the
  // line about no files.
  if (f.status == 0 && stats.fileCountConsideredForEngine() != 0) {
    if (stats.didFailureCountMismatchOccur())
      storeResult(f, r, 1, "Failure", failed(f));
    else
      storeResult(f, r, 0, "Success", fillPlaceholders("%@ operation completed successfully.", {f.detailName}));
    return r;
  }
  storeResult(f, r, 1, "Failure", failed(f));
  return r;
}

// Needs the result of decideOperationResult for the same facts, since the note on "Success*"
// depends on its status word. The notes are appended in a fixed order and several can apply at
// once.
OperationResultTexts operationResultTexts(const OperationResultFacts& f, const OperationResult& result) {
  OperationResultTexts t;
  const auto& s = f.stats;
  const bool backup = isBackup(f.operationType);
  t.fileCountInfoStr += fillPlaceholders("\nFiles considered for %@: %@",
                                         {lowerAscii(f.typeName), u64(s.fileCountConsideredForEngine())});
  t.fileCountInfoStr +=
      fillPlaceholders("\nFiles already present in your %@: %@", {f.locationType, u64(s.fileCountSyncForEngine())});
  t.fileCountInfoStr += fillPlaceholders(
      "\nFiles %@ now: %@  Size: %@",
      {backup ? "backed up" : "restored", u64(s.fileCountSuccessForEngine()),
       MVUtility::formatedFileSizeAsString(s.totalBackedUpFileSizeForEngine())});
  if (s.fileCountFailureForEngine() != 0)
    t.fileCountInfoStr += (backup ? "\nFiles failed to backup: " : "\nFiles failed to restore: ") +
                          u64(s.fileCountFailureForEngine());

  if (s.didFailureCountMismatchOccur())
    t.opExtraData += "Some files / folders could not be backed up due to an unexpected error.\n\n";
  // Left out when folders were denied too, as decideOperationResult has a sentence of its own for
  // that key.
  if (has(f.extraData, "EDPermissionDeniedBackupsetFiles") && !has(f.extraData, "EDPermissionDeniedBackupsetFolders"))
    t.opExtraData += fillPlaceholders(
        "Some files / folders could not be backed up due to missing permissions. To enable access, add %@ and %@ "
        "under Full Disk Access in Security and Privacy pane from System Preferences.\n\n",
        {f.applicationExecName, f.daemonExecName});
  if (has(f.extraData, "EDExcludeDuringEnumeration") && backup)
    t.opExtraData += fillPlaceholders(
        "Some of the files/folders selected for backup may have been excluded from the operation. To view excluded "
        "files / folders, go to the \"Exclude Files / Folders from backup\" section of Settings tab in %@ "
        "application.",
        {f.applicationName});
  if (has(f.extraData, "EDEjectedDriveDuringEnumeration"))
    t.opExtraData += fillPlaceholders(
        "\n\nNOTE:  Files / folders may not be considered for %@ if the selected drives are disconnected.",
        {lowerAscii(f.typeName)});
  // The asterisk ties the count line to the Trash note added with it. The replacement works on
  // finished text, so it has to come after the "Files already present" line is built, and a change
  // to that wording must be made in both places.
  if (f.serverType == 0 && s.fileCountSyncForEngine() != 0 && f.operationType == 0) {
    t.fileCountInfoStr = replaceAll(t.fileCountInfoStr, "Files already present", "Files already present*");
    t.opExtraData +=
        "\n\n* If files are in Trash, they may be restored directly to the account if the files match your backup "
        "set items during backup. These files will be included in the 'Files already present' count.";
  }
  if (result.status == "Success*")
    t.opExtraData +=
        "\n\nNOTE: Success* denotes 'mostly success' or 'majority of files are successfully backed up'.";

  if (f.hasError && !f.errorDescription.empty()) {
    t.traces.push_back("error string " + f.errorDescription);
    if (f.currentState == TarselOperationDataModel::kStateFailed)
      t.errorStr = fillPlaceholders("Unable to perform the %@ operation.\n", {lowerAscii(f.detailName)});
    // Appended, so that a failed state keeps its "Unable to perform" heading and other states show
    // the description alone.
    t.errorStr += f.errorDescription;
  }
  return t;
}

// With the default threshold, 1 failed and 19 succeeded is 5 percent and gives 1, while 1 failed
// and 18 succeeded is about 5.3 percent and gives 2.
std::int32_t FindOperationStatus(bool connectionError, std::int64_t failed, std::int64_t succeeded,
                                 std::int64_t failureThreshold) {
  if (failed <= 0) return connectionError ? 2 : 0;
  // The divisor cannot be 0: failed is above 0 here and a negative succeeded count is taken as 0.
  // The connection error no longer matters once a file has failed.
  const double share = static_cast<double>(failed) * 100.0 / static_cast<double>(failed + std::max<std::int64_t>(succeeded, 0));
  return share <= static_cast<double>(failureThreshold) ? 1 : 2;
}

}  // namespace tarsel
