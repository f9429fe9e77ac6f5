/*
 * Writes each log line to its file at once, without a buffer, and reads logs back for display or
 * reporting. Plain lines go through logMsg and dated ones through classTrace; both apply the
 * application-name rewrite and end in writeToFile. The reading side loads a whole file and lets
 * tailOfText cut it to its last characters. The monitor's trace path is the only state kept
 * between calls, and its mutex is held just long enough to copy or replace it.
 */
#include "foundation/logging/MVLogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/LogClock.h"
#include "foundation/logging/LogFileWriter.h"
#include "foundation/logging/LogLineFormat.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/text/Utf8.h"

namespace tarsel {

namespace {

std::string rewrite(std::string_view text) {
  return logline::rewriteModuleName(text, MVLocalizedString("ApplicationName"));
}

// Uses the date without padded hours, minutes and seconds, unlike the buffered logger's traces. An
// empty message still gives a dated line; only an absent one writes nothing.
void classTrace(const MVLogger::Message& message, const std::string& path) {
  if (!message) return;
  writeToFile(path, rewrite(logline::traceLine(logline::classTraceDate(logNow()), *message)));
}

// The monitor's trace file, set by the monitor's start-up.
struct MonitorTraceTarget {
  Mutex mu;
  std::string path TARSEL_GUARDED_BY(mu);
};

// A local static is built at the first call, so the target exists even if another file's static
// initialization asks for it.
MonitorTraceTarget& monitorTraceTarget() {
  static MonitorTraceTarget target;
  return target;
}

// Session-log names by operation type (1-11).
constexpr const char* kSessionNames[] = {
    nullptr,      "Backup%@",           "Restore%@",   "Schedule%@",       "Delete%@",           "Automatic_Sync%@",
    "Sync%@",     "Put_Back%@",         "Empty_Trash%@", "Rename%@",       "Delete_Forever%@",   "Continuous_Backup%@",
};

}  // namespace

void MVLogger::logMsg(const Message& message, std::int32_t /*type*/, const std::string& path) {
  if (!message) return;
  // An empty message still appends a line feed.
  writeToFile(path, rewrite(logline::plainLine(*message)));
}

// This and the three methods below differ only in the type number they pass; since logMsg ignores
// it, the same format and arguments give the same text in the file.
void MVLogger::logInfoToFile(const std::string& path, std::string_view format,
                             std::initializer_list<std::string_view> args) {
  logMsg(fillPlaceholders(format, args), 0, path);
}
void MVLogger::logSuccessToFile(const std::string& path, std::string_view format,
                                std::initializer_list<std::string_view> args) {
  logMsg(fillPlaceholders(format, args), 1, path);
}
void MVLogger::logErrorToFile(const std::string& path, std::string_view format,
                              std::initializer_list<std::string_view> args) {
  logMsg(fillPlaceholders(format, args), 2, path);
}
void MVLogger::logWarningToFile(const std::string& path, std::string_view format,
                                std::initializer_list<std::string_view> args) {
  logMsg(fillPlaceholders(format, args), 3, path);
}

void MVLogger::logDaemonTrace(const Message& message) { classTrace(message, MVLocalizedString("DaemonTraceFilePath")); }

void MVLogger::logInteractiveTrace(const Message& message) {
  classTrace(message, MVLocalizedString("InteractiveTraceFilePath"));
}

void MVLogger::setMonitorTracePath(std::string path) {
  MonitorTraceTarget& target = monitorTraceTarget();
  MutexLock lock(target.mu);
  target.path = std::move(path);
}

std::string MVLogger::monitorTracePath() {
  MonitorTraceTarget& target = monitorTraceTarget();
  MutexLock lock(target.mu);
  return target.path;
}

void MVLogger::logMonitorTrace(const Message& message) {
  // Works on one copy of the path, so the write and the size check concern the same file even if
  // setMonitorTracePath runs in between, and no lock is held during file access.
  const std::string path = monitorTracePath();
  if (path.empty()) return;
  classTrace(message, path);
  clearLogs(path);
}

void MVLogger::logAppInterfaceTrace(const Message& message) {
  classTrace(message, standardizePath(MVLocalizedString("AppInterfaceTraceFilePath")));
}

// Adds neither a date nor the "Information : " prefix that the buffered logger puts before its
// lines in this file.
void MVLogger::logDaemonSession(const Message& message) { logMsg(message, 0, MVLocalizedString("ScheduledBackupLog")); }

void MVLogger::logMervoSession(const Message& message) {
  const std::string path = MVLocalizedString("InteractiveSessionLog");
  logMsg(message, 0, path);
  clearLogs(path);
}

void MVLogger::writeSessionLog(const Message& message, const std::string& path) { logMsg(message, 0, path); }

void MVLogger::insertCDPSessionLogFile(const std::string& cdpFile, const std::string& sessionLog) {
  // Appending the old log before the rename is what puts the continuous-backup lines first. It
  // passes through logMsg, so the old text gets one more line feed: "A\n" and "B\n" end as
  // "A\nB\n\n". An unreadable session log skips only this step.
  if (auto old = readWholeFile(sessionLog)) writeSessionLog(*old, cdpFile);
  ::unlink(sessionLog.c_str());
  std::rename(cdpFile.c_str(), sessionLog.c_str());
}

// Same steps as the buffered logger's method but with a higher limit: 512,000 bytes stay, 512,001
// are emptied.
void MVLogger::clearLogs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_size < kClearLimitBytes) return;
  (void)writeFileAtomically(path, "", st.st_mode & 07777);  // a failure leaves the file growing
}

std::string MVLogger::constructSessionFileNameforOperarion(std::int32_t operationType) {
  // The type is used directly as a table index, and entry 0 is a null pointer, so this test must
  // come before the look-up.
  if (operationType < 1 || operationType > 11) return "";
  // Type 11 gives "Continuous_Backup" followed by the stamp. The stamp is exact to the second, so
  // two calls for one type within the same second return the same name.
  return fillPlaceholders(kSessionNames[operationType], {logline::sessionFileStamp(logNow())});
}

std::string MVLogger::getUTT8StringFromFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return "";
  return tailOfText(std::move(*text));
}

std::string MVLogger::tailOfText(std::string text) {
  // The check must come first: lastUtf16Units finds character starts by stepping back over
  // continuation bytes, which needs valid text.
  if (!isValidUtf8(text)) return "";
  if (logline::utf16Length(text) <= kTailCharacters) return text;
  // The result can be one unit short: with 13,311 units taken, a character that counts 2 no longer
  // fits and is left out.
  return logline::lastUtf16Units(text, kTailCharacters);
}

void MVLogger::writeErrorMessageForScheduledBackup(const Message& message) {
  logMsg(message, 2, MVLocalizedString("ErrorLogOfSchedulerFilePath"));
}

// Removes the file instead of emptying it; getErrorLogContentForScheduledBackup then returns an
// empty text. If there is no file, the failed removal is ignored.
void MVLogger::clearErrorLogForScheduledBackup() {
  ::unlink(MVLocalizedString("ErrorLogOfSchedulerFilePath").c_str());
}

std::string MVLogger::getErrorLogContentForScheduledBackup() {
  return getUTT8StringFromFile(MVLocalizedString("ErrorLogOfSchedulerFilePath"));
}

}  // namespace tarsel
