/*
 * Adds the client's own parts to the session log controller: line endings, the last error text,
 * removal of success lines from the session file, and the dashboard report. An error stored by
 * errorOccuredDuringOperation later decides, through isNetworkError, whether an upload counts as
 * failed. The name and the error text are guarded by mine_ and handed out as copies. The dashboard
 * report is built as form fields by dashboardForm and then posted, with its outcome written to the
 * daemon trace.
 */
#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"

#include <map>
#include <unordered_set>

#include "daemon/schedule_logs/logs/LogsText.h"
#include "daemon/schedule_logs/reports/ReportForm.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel {

std::shared_ptr<ClientOnlineLogController> ClientOnlineLogController::make(Services services) {
  return std::shared_ptr<ClientOnlineLogController>(new ClientOnlineLogController(std::move(services)));
}

std::string ClientOnlineLogController::lineEnding(const std::string& message) const {
  // A message that already ends in "\n" gets just "\r", so no second newline is added. Others, the
  // empty message included, get "\r\n".
  return !message.empty() && message.back() == '\n' ? "\r" : "\r\n";
}

void ClientOnlineLogController::setMpcName(std::string name) {
  MutexLock lock(mine_);
  mpcName_ = std::move(name);
}

std::string ClientOnlineLogController::mpcName() const {
  MutexLock lock(mine_);
  return mpcName_;
}

std::string ClientOnlineLogController::errorString() const {
  MutexLock lock(mine_);
  return errorString_;
}

void ClientOnlineLogController::errorOccuredDuringOperation(const std::string& errorText) {
  MutexLock lock(mine_);
  errorString_ = errorText;
}

bool ClientOnlineLogController::isNetworkError(const std::string& errorText) {
  if (errorText.empty()) return false;
  // This text is compared in its exact case, before the lowering below; the texts in the list must
  // be written in lower case to match at all.
  if (errorText.find("password mismatch") != std::string::npos) return true;
  const std::string lower = lowerAscii(errorText);
  for (const char* text : {"network is unreachable", "io timeout after", "operation timed out", "network is down",
                           "account is under maintenance"})
    if (lower.find(text) != std::string::npos) return true;
  return false;
}

// errorString() returns a copy and releases mine_, so the text search runs without the lock.
bool ClientOnlineLogController::shouldConsiderFailedUpload() const { return isNetworkError(errorString()); }

// Rewrites the session file without the lines that name one of the paths. It does nothing when
// there is no session file, no path, or the file cannot be read.
void ClientOnlineLogController::removeSuccessFileEntries(const std::vector<std::string>& paths) {
  const std::string file = OperationSessionFile();
  if (file.empty() || paths.empty()) return;
  const std::unordered_set<std::string> names(paths.begin(), paths.end());
  auto text = readWholeFile(file);
  if (!text) return;
  std::string kept;
  bool changed = false;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    // The end includes the newline, so kept lines are copied unchanged. A last line without a
    // newline ends at the size of the text.
    end = end == std::string::npos ? text->size() : end + 1;
    const std::string_view line(text->data() + start, end - start);
    bool drop = false;
    // "File: <name> File size:" names the file exactly.
    for (std::size_t at = line.find("File: "); at != std::string_view::npos; at = line.find("File: ", at + 1)) {
      // The 6 is the length of "File: ". In "File: /a/b.txt File size: 3" the mark is at 0 and
      // stop is 14, so 8 characters from position 6 are taken, which is "/a/b.txt".
      const auto stop = line.find(" File size:", at + 6);
      // With no size mark after this point there is none after a later "File: " either, so the
      // search of this line can end.
      if (stop == std::string_view::npos) break;
      if (names.count(std::string(line.substr(at + 6, stop - at - 6)))) {
        drop = true;
        break;
      }
    }
    if (drop) changed = true;
    else kept.append(line);
    start = end;
  }
  // The file is replaced only when a line was dropped. A failed write is traced and not reported
  // to the caller.
  if (changed && !writeFileAtomically(file, kept, 0644))
    trace("Session log: cannot remove success lines from " + file);
}

long ClientOnlineLogController::getOperationType(const std::string& name) {
  // The web form knows the kinds up to a scheduled restore, and spells the
  // scheduled backup its own way.
  using K = OperationKind;
  // The names must match exactly. "Scheduled Backup", as LogNode::getOpName spells it, is not a
  // key here and gives 0, like any other unknown name.
  static const std::map<std::string, OperationKind> kKinds{
      {"Backup", K::Backup},     {"Schedule Backup", K::ScheduledBackup}, {"Restore", K::Restore},
      {"Search", K::Search},     {"Delete", K::Delete},                   {"Rename", K::Rename},
      {"Continuous Backup", K::ContinuousBackup}, {"Archive Cleanup", K::ArchiveCleanup},
      {"PutBack", K::PutBack},   {"Periodic Cleanup", K::PeriodicCleanup}, {"Schedule Restore", K::ScheduleRestore}};
  const auto it = kKinds.find(name);
  return it == kKinds.end() ? 0 : static_cast<long>(operationKindCode(it->second));
}

// Turns the values into the text fields of the web form. backupType comes in as a name and goes
// out as its number, so a name unknown to getOperationType is sent as "0"; the counts are written
// in decimal.
FormFields ClientOnlineLogController::dashboardForm(const std::string& user, const std::string& password,
                                                    long deviceType, const std::string& backupStatus,
                                                    const std::string& backupType, const std::string& backupQuota,
                                                    const std::string& backupDate, const std::string& deviceName,
                                                    std::int64_t fileCount, std::int64_t successCount,
                                                    std::int64_t failureCount, std::int64_t existingCount) {
  return {{"username", user},
          {"password", password},
          {"device_type", std::to_string(deviceType)},
          {"backup_status", backupStatus},
          {"backup_type", std::to_string(getOperationType(backupType))},
          {"backup_quota", backupQuota},
          {"backup_date", backupDate},
          {"device_name", deviceName},
          {"backup_file_count", std::to_string(fileCount)},
          {"backup_success_file_count", std::to_string(successCount)},
          {"backup_failure_file_count", std::to_string(failureCount)},
          {"existing_file_count", std::to_string(existingCount)}};
}

// Returns true on both paths, so the result does not tell whether the report arrived; that can be
// seen only in the trace.
bool ClientOnlineLogController::sendDashboardInfoforUser(
    const std::string& user, const std::string& password, long deviceType, const std::string& backupStatus,
    const std::string& backupType, const std::string& backupQuota, const std::string& backupDate,
    const std::string& deviceName, std::int64_t fileCount, std::int64_t successCount, std::int64_t failureCount,
    std::int64_t existingCount) {
  auto& logger = MVBackupProgressLogger::progressLogger();
  const ReportFormOutcome outcome =
      postReportForm("/cgi-bin/tarsel_backup_summary.cgi",
                     dashboardForm(user, password, deviceType, backupStatus, backupType, backupQuota, backupDate,
                                   deviceName, fileCount, successCount, failureCount, existingCount));
  // A refused proxy is handled first and leaves early, because its trace line replaces the one
  // with the server's response.
  if (outcome.proxyRefused) {
    logger.logDaemonTrace("Proxy Failure:Send dashboard info for user failed", true);
    return true;
  }
  // The body is optional, so a missing one is logged as empty text. It is encoded before it goes
  // into the trace line.
  logger.logDaemonTrace("Send dashboard response: " + urlEncode::encodePerRequirement(outcome.body.value_or("")) +
                            ", for user: " + user,
                        true);
  return true;
}

}  // namespace tarsel
