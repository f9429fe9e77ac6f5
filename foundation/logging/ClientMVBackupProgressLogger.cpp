/*
 * Formats session and trace lines, gathers them in LogBuffers and hands a buffer's whole text to
 * `CwriteToFile` once it passes the limit or the caller asks for a flush. The public methods
 * mostly choose buffer, path and line format, and leave the work to the private helpers. `mu_`
 * stays locked through the file write, so one buffer's lines reach the file in the order they were
 * appended.
 */
#include "foundation/logging/ClientMVBackupProgressLogger.h"

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/LogClock.h"
#include "foundation/logging/LogFileWriter.h"
#include "foundation/logging/LogLineFormat.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

namespace {

std::string now() { return logline::traceDate(logNow()); }

std::string rewriteForUser(std::string_view text, const std::string* user) {
  // Replacing the name by itself, ignoring case, brings every spelling to the caller's: for the
  // user "ann", "ANN" in a line becomes "ann".
  std::string out = user ? logline::replaceIgnoringCase(text, *user, *user) : std::string(text);
  return logline::rewriteModuleName(out, MVLocalizedString("ApplicationName"));
}

// `take()` empties the buffer before the write, so no line is written twice; as the writer reports
// no failure, lines it could not write are not kept.
void writeBuffer(LogBuffer& buffer, const std::string& path) { CwriteToFile(path, buffer.take()); }

}  // namespace

void ClientMVBackupProgressLogger::fixedSessionWrite(LogBuffer& buffer, const std::string& path,
                                                     const Message& message, bool flush, const std::string* user,
                                                     bool syncRewrite) {
  std::lock_guard<std::mutex> g(mu_);
  if (message) {
    std::string line = rewriteForUser(logline::sessionLine(now(), *message), user);
    if (syncRewrite) line = logline::rewriteSyncSession(line, MVLocalizedString("ApplicationName"));
    buffer.append(line);
  }
  // Tested even without a message, so a bare flush writes what is pending. A buffer of 51199 units
  // still waits; 51200 is written.
  if (buffer.overLimit() || flush) writeBuffer(buffer, path);
}

void ClientMVBackupProgressLogger::logDaemonSession(const Message& message, bool flush) {
  fixedSessionWrite(daemonSession_, MVLocalizedString("ScheduledBackupLog"), message, flush, nullptr, false);
}

void ClientMVBackupProgressLogger::logMervoSession(const Message& message, bool flush) {
  fixedSessionWrite(mervoSession_, MVLocalizedString("InteractiveSessionLog"), message, flush, nullptr, false);
}

void ClientMVBackupProgressLogger::logSyncInteractiveSession(const Message& message, bool flush) {
  fixedSessionWrite(syncSession_, standardizePath(MVLocalizedString("SyncInteractiveSessionLogFilePath")), message,
                    flush, nullptr, true);
}

// Shares the file of `logDaemonSession` but not its buffer, so lines of the two appear in the file
// in the order of the writes, not of the calls.
void ClientMVBackupProgressLogger::logDaemonSessionforMVCleanup(const Message& message, bool flush,
                                                                const std::string& user) {
  fixedSessionWrite(daemonSessionCleanup_, MVLocalizedString("ScheduledBackupLog"), message, flush, &user, false);
}

void ClientMVBackupProgressLogger::logMervoSessionforMVCleanup(const Message& message, bool flush,
                                                               const std::string& user) {
  fixedSessionWrite(mervoSessionCleanup_, MVLocalizedString("InteractiveSessionLog"), message, flush, &user,
                    false);
}

void ClientMVBackupProgressLogger::sessionFileWrite(std::map<std::string, LogBuffer>& buffers,
                                                    const Message& message, const std::string& path, bool flush,
                                                    const std::string* user) {
  std::lock_guard<std::mutex> g(mu_);
  LogBuffer& buffer = buffers[path];
  if (message) buffer.append(rewriteForUser(logline::plainLine(*message), user));
  // Here a missing message is itself a flush, whatever `flush` says, unlike in
  // `fixedSessionWrite`.
  if (!message || flush || buffer.overLimit()) writeBuffer(buffer, path);
  // Keeps the map to paths with pending lines, and also drops the entry a call without a message
  // has just made. The erase destroys what `buffer` refers to, so it has to come last.
  if (buffer.empty()) buffers.erase(path);
}

void ClientMVBackupProgressLogger::writeSessionLog(const Message& message, const std::string& path, bool flush) {
  sessionFileWrite(sessionFiles_, message, path, flush, nullptr);
}

void ClientMVBackupProgressLogger::writeSessionLogforMVCleanup(const Message& message, const std::string& path,
                                                               bool flush, const std::string& user) {
  sessionFileWrite(sessionFilesCleanup_, message, path, flush, &user);
}

void ClientMVBackupProgressLogger::clientTraceWrite(LogBuffer& buffer, const char* key, const Message& message,
                                                    bool flush) {
  // Without a message even `flush` has no effect: pending lines stay until a later call.
  if (!message) return;
  std::lock_guard<std::mutex> g(mu_);
  buffer.append(rewriteForUser(logline::traceLine(now(), *message), nullptr));
  if (buffer.overLimit() || flush) writeBuffer(buffer, MVLocalizedString(key));
}

void ClientMVBackupProgressLogger::logInteractiveTrace(const Message& message, bool flush) {
  clientTraceWrite(interactiveTrace_, "InteractiveTraceFilePath", message, flush);
}

void ClientMVBackupProgressLogger::logAppInterfaceTrace(const Message& message, bool flush) {
  clientTraceWrite(appInterfaceTrace_, "AppInterfaceTraceFilePath", message, flush);
}

void ClientMVBackupProgressLogger::logDaemonTrace(const Message& message, bool flush) {
  if (!message) return;
  std::lock_guard<std::mutex> g(mu_);
  // An empty message adds no line but still reaches the flush test, so "" with `flush` writes the
  // pending lines alone.
  if (!message->empty()) daemonTrace_.append(rewriteForUser(logline::traceLine(now(), *message), nullptr));
  if (daemonTrace_.overLimit() || flush) writeBuffer(daemonTrace_, MVLocalizedString("DaemonTraceFilePath"));
}

// Drops the pending lines of `writeSessionLog` without writing them; the cleanup buffers stay.
// Lines that must be kept have to be flushed, path by path, before this call.
void ClientMVBackupProgressLogger::refreshSessionLogBuffer() {
  std::lock_guard<std::mutex> g(mu_);
  sessionFiles_.clear();
}

}  // namespace tarsel
