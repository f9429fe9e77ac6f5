/*
 * Collects trace and session lines in memory and appends them to their log files when a buffer
 * passes its limit or the caller flushes. A public writer locks the mutex of its buffer, and most
 * then hand over to traceWrite, fixedSessionWrite or sessionFileWrite, which expect that lock to
 * be held and take none themselves. Those helpers build the line with the logline functions, apply
 * the name rewrites, and write through writeBuffer. Trace lines from lower layers arrive through a
 * hook installed during static initialization and join the daemon trace.
 */
#include "foundation/logging/MVBackupProgressLogger.h"

#include <sys/stat.h>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/LogClock.h"
#include "foundation/logging/LogFileWriter.h"
#include "foundation/logging/LogLineFormat.h"
#include "foundation/logging/RetainLogs.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/TraceHook.h"

namespace tarsel {

namespace {

std::string now() { return logline::traceDate(logNow()); }

std::string rewrite(std::string_view text) {
  return logline::rewriteModuleName(text, MVLocalizedString("ApplicationName"));
}

std::string rewriteForUser(std::string_view text, const std::string* user) {
  if (user == nullptr) return rewrite(text);
  // Replacing the name by itself still has an effect, because the search ignores letter case: with
  // user "anna", "ANNA" in the line becomes "anna".
  return rewrite(logline::replaceIgnoringCase(text, *user, *user));
}

void writeBuffer(LogBuffer& buffer, const std::string& path) { writeToFile(path, buffer.take()); }

// The layers below the logger (run loops, queues, path catalogs) report through
// the runtime's hook; in a program that has the logger, their lines go to the
// daemon trace, as every other daemon trace line.
void traceToDaemonLog(const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }
// Initializing this constant is what installs the receiver; the comma expression yields true only
// to give it a value, and nothing reads it afterwards.
[[maybe_unused]] const bool gTraceHookInstalled = (setTraceReceiver(&traceToDaemonLog), true);

}  // namespace

// The instance is created on first use, so a trace line that arrives during static initialization
// already finds it. Initialization of a local static runs once, even when several threads make the
// first call together.
MVBackupProgressLogger& MVBackupProgressLogger::progressLogger() {
  // Never destroyed: threads may still log while the process exits.
  static MVBackupProgressLogger* instance = new MVBackupProgressLogger();
  return *instance;
}

// The size check follows every write to the file and every call without a
// line (a caller's explicit check); a line that only joins the buffer leaves
// the file as it was, so it costs neither the path look-up nor a status call.
void MVBackupProgressLogger::traceWrite(TraceKind& kind, const Message& message, bool flush) {
  // The date is taken while the caller holds the lock, so lines of one kind are stamped in the
  // order they enter the buffer. An empty message adds no line, but it still counts as a message
  // in the tests below.
  if (message && !message->empty()) kind.buffer.append(rewrite(logline::traceLine(now(), *message)));
  // Without a message nothing is written, even with flush set: such a call only goes on to the
  // size check. An empty message with flush set does write the pending lines.
  const bool write = message && (kind.buffer.overLimit() || flush);
  if (!write && message) return;
  const std::string path = MVLocalizedString(kind.key);
  if (write) writeBuffer(kind.buffer, path);
  // Comes after the write so that the size includes the lines just added; if they bring the file
  // to the limit, they are removed with the rest.
  clearLogs(path);
}

void MVBackupProgressLogger::logDaemonTrace(const Message& message, bool flush) {
  std::lock_guard<std::mutex> g(daemonMu_);
  traceWrite(daemon_, message, flush);
}

void MVBackupProgressLogger::logInteractiveTrace(const Message& message, bool flush) {
  std::lock_guard<std::mutex> g(interactiveMu_);
  traceWrite(interactive_, message, flush);
}

void MVBackupProgressLogger::logAppInterfaceTrace(const Message& message, bool flush) {
  std::lock_guard<std::mutex> g(interactiveMu_);
  traceWrite(appInterface_, message, flush);
}

void MVBackupProgressLogger::logOperationTrace(const Message& message, bool flush) {
  std::lock_guard<std::mutex> g(operationMu_);
  traceWrite(operation_, message, flush);
}

void MVBackupProgressLogger::logDedupTrace(const Message& message, bool flush) {
  std::lock_guard<std::mutex> g(dedupMu_);
  traceWrite(dedup_, message, flush);
}

void MVBackupProgressLogger::logScheduleTrace(const Message& message, bool flush) {
  std::lock_guard<std::mutex> g(scheduleMu_);
  traceWrite(schedule_, message, flush);
}

void MVBackupProgressLogger::logRemoteTrace(const Message& message, bool flush) {
  std::lock_guard<std::mutex> g(remoteMu_);
  if (message && !message->empty()) remote_.buffer.append(logline::traceLine(now(), *message));
  // The second test lets a flush without a message write pending lines, and skips the path look-up
  // and the write when there are none.
  if ((message && remote_.buffer.overLimit()) || (flush && !remote_.buffer.empty()))
    writeBuffer(remote_.buffer, MVLocalizedString(remote_.key));
}

// The caller must hold sessionMu_. Unlike traceWrite, this checks the file size at every call,
// even when the line only joined the buffer, and an empty message still adds a dated line.
void MVBackupProgressLogger::fixedSessionWrite(LogBuffer& buffer, const std::string& path, const Message& message,
                                               bool flush, const std::string* user) {
  if (message) buffer.append(rewriteForUser(logline::sessionLine(now(), *message), user));
  if (buffer.overLimit() || flush) writeBuffer(buffer, path);
  clearLogs(path);
}

void MVBackupProgressLogger::logDaemonSession(const Message& message, bool flush) {
  // A flush without a message ends here, so pending lines wait for a later call that carries one.
  // The cleanup variant has no such test and does write them.
  if (!message) return;
  std::lock_guard<std::mutex> g(sessionMu_);
  fixedSessionWrite(daemonSession_, MVLocalizedString("ScheduledBackupLog"), message, flush, nullptr);
}

void MVBackupProgressLogger::logMervoSession(const Message& message, bool flush) {
  if (!message) return;
  std::lock_guard<std::mutex> g(sessionMu_);
  fixedSessionWrite(mervoSession_, MVLocalizedString("InteractiveSessionLog"), message, flush, nullptr);
}

void MVBackupProgressLogger::logSyncInteractiveSession(const Message& message, bool flush) {
  if (!message) return;
  // Both look-ups finish before the lock is taken, so other session writers do not wait for them.
  const std::string appName = MVLocalizedString("ApplicationName");
  const std::string path = standardizePath(MVLocalizedString("SyncInteractiveSessionLogFilePath"));
  std::lock_guard<std::mutex> g(sessionMu_);
  // The "::mervo" rewrite runs first, then the two session rewrites. With the application name
  // "Mervo", a message "in MERVO: tarsel" is stored as "in mervo: mervo".
  syncSession_.append(logline::rewriteSyncSession(rewrite(logline::sessionLine(now(), *message)), appName));
  if (syncSession_.overLimit() || flush) writeBuffer(syncSession_, path);
  clearLogs(path);
}

// The caller must hold sessionMu_. Buffers are found by the path exactly as given, so two
// spellings of one file's path collect their lines separately.
void MVBackupProgressLogger::sessionFileWrite(std::map<std::string, LogBuffer>& buffers, const Message& message,
                                              const std::string& path, bool flush, const std::string* user) {
  LogBuffer& buffer = buffers[path];
  if (message) buffer.append(rewriteForUser(logline::plainLine(*message), user));
  // A call without a message acts as a flush, whatever the flag says.
  if (!message || flush || buffer.overLimit()) writeBuffer(buffer, path);
  // Dropping drained buffers keeps the map from growing with every session file ever named. The
  // reference above is invalid after the erase, so no later step may use it.
  if (buffer.empty()) buffers.erase(path);
}

void MVBackupProgressLogger::writeSessionLog(const Message& message, const std::string& path, bool flush) {
  std::lock_guard<std::mutex> g(sessionMu_);
  sessionFileWrite(sessionFiles_, message, path, flush, nullptr);
}

// Writes to the same file as logDaemonSession but from another buffer, so lines of the two reach
// the file in the order the buffers are written, not the order they were logged.
void MVBackupProgressLogger::logDaemonSessionforMVCleanup(const Message& message, bool flush,
                                                          const std::string& user) {
  std::lock_guard<std::mutex> g(sessionMu_);
  fixedSessionWrite(daemonSessionCleanup_, MVLocalizedString("ScheduledBackupLog"), message, flush, &user);
}

void MVBackupProgressLogger::logMervoSessionforMVCleanup(const Message& message, bool flush,
                                                         const std::string& user) {
  std::lock_guard<std::mutex> g(sessionMu_);
  fixedSessionWrite(mervoSessionCleanup_, MVLocalizedString("InteractiveSessionLog"), message, flush, &user);
}

void MVBackupProgressLogger::writeSessionLogforMVCleanup(const Message& message, const std::string& path,
                                                         bool flush, const std::string& user) {
  std::lock_guard<std::mutex> g(sessionMu_);
  sessionFileWrite(sessionFilesCleanup_, message, path, flush, &user);
}

// Pending lines are discarded, not written; a caller that needs them must first call
// writeSessionLog without a message for each path. The cleanup buffers stay as they are.
void MVBackupProgressLogger::refreshSessionLogBuffer() {
  std::lock_guard<std::mutex> g(sessionMu_);
  sessionFiles_.clear();
}

// Takes no lock, which lets the writers call it while holding theirs. A file of 204,800 bytes
// stays and one of 204,801 is emptied, keeping its permission bits.
void MVBackupProgressLogger::clearLogs(const std::string& path) {
  // The size first: it is one status call, while the retention switch is a
  // settings file to read, and it matters only for a file over the limit.
  struct stat st {};
  // A missing file needs no emptying, and anything but a regular file, such as a device, must not
  // be replaced by one.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_size < kClearLimitBytes) return;
  if (shouldRetainLogs()) return;
  (void)writeFileAtomically(path, "", st.st_mode & 07777);  // a failure leaves the file growing
}

// Returns a copy made under the lock, so the caller can read it while other threads go on logging.
std::string MVBackupProgressLogger::mDaemonTraceMsgs() const {
  std::lock_guard<std::mutex> g(daemonMu_);
  return daemon_.buffer.text();
}
// Replaces the pending lines without writing either the old or the new ones; the limit is tested
// again at the next trace call with a message.
void MVBackupProgressLogger::setMDaemonTraceMsgs(std::string text) {
  std::lock_guard<std::mutex> g(daemonMu_);
  daemon_.buffer.assign(std::move(text));
}
std::string MVBackupProgressLogger::mDedupTraceMsgs() const {
  std::lock_guard<std::mutex> g(dedupMu_);
  return dedup_.buffer.text();
}
void MVBackupProgressLogger::setMDedupTraceMsgs(std::string text) {
  std::lock_guard<std::mutex> g(dedupMu_);
  dedup_.buffer.assign(std::move(text));
}
std::string MVBackupProgressLogger::mScheduleTraceMsgs() const {
  std::lock_guard<std::mutex> g(scheduleMu_);
  return schedule_.buffer.text();
}
void MVBackupProgressLogger::setMScheduleTraceMsgs(std::string text) {
  std::lock_guard<std::mutex> g(scheduleMu_);
  schedule_.buffer.assign(std::move(text));
}

}  // namespace tarsel
