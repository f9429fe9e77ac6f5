#pragma once
// The buffered trace and session logger shared by the whole program.
// Reach the process-wide instance with MVBackupProgressLogger::progressLogger();
// an owner that wants buffers of its own may create a private instance (it
// writes the same files).
//
// A message may be absent (std::nullopt); flush writes the kind's buffer at once.
// Lines are kept in one buffer per trace kind and per session file and written
// (appended) when the buffer passes LogBuffer::kLimit characters or the caller
// flushes. After a write of a trace kind or fixed session file, the file is
// emptied once it reaches 204,801 bytes unless logs are to be retained
// (shouldRetainLogs()).
//
// Threads: every writer may be called from any thread; callers of one kind wait
// for each other (a mutex per kind; the interactive and app-interface traces
// share one; all session writers share one). No writer may be called from
// inside another writer. Dates come from the log clock (LogClock.h) in local time.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/logging/LogBuffer.h"

namespace tarsel {

class MVBackupProgressLogger {
 public:
  using Message = std::optional<std::string>;

  // Size at which clearLogs empties a file.
  static constexpr long long kClearLimitBytes = 204801;

  MVBackupProgressLogger() = default;
  MVBackupProgressLogger(const MVBackupProgressLogger&) = delete;
  MVBackupProgressLogger& operator=(const MVBackupProgressLogger&) = delete;

  // The shared instance, created at the first call and never destroyed.
  static MVBackupProgressLogger& progressLogger();

  // Trace kinds ("DaemonTraceFilePath", "InteractiveTraceFilePath",
  // "AppInterfaceTraceFilePath", "OperationTraceFilePath", "RemoteTraceFile",
  // "DeduplicationTraceFilePath", "ScheduleTraceFilePath").
  void logDaemonTrace(const Message& message, bool flush);
  void logInteractiveTrace(const Message& message, bool flush);
  void logAppInterfaceTrace(const Message& message, bool flush);
  void logOperationTrace(const Message& message, bool flush);
  // Unlike the others: no "::mervo" rewrite, a flush without message writes the
  // pending lines, and no size check.
  void logRemoteTrace(const Message& message, bool flush);
  void logDedupTrace(const Message& message, bool flush);
  void logScheduleTrace(const Message& message, bool flush);

  // Fixed-file session logs ("ScheduledBackupLog", "InteractiveSessionLog",
  // "SyncInteractiveSessionLogFilePath"); each file has a buffer of its own.
  void logDaemonSession(const Message& message, bool flush);
  void logMervoSession(const Message& message, bool flush);
  void logSyncInteractiveSession(const Message& message, bool flush);
  // A per-operation session file named by the caller, plain lines. Written when
  // no message is given, flush is set, or the limit is passed. No size check.
  void writeSessionLog(const Message& message, const std::string& path, bool flush);

  // Cleanup variants: buffers of their own, and every spelling of `user` (any
  // letter case) is written as the caller spells it. A fixed-file call without
  // message adds nothing but, with flush, writes the pending cleanup lines.
  void logDaemonSessionforMVCleanup(const Message& message, bool flush, const std::string& user);
  void logMervoSessionforMVCleanup(const Message& message, bool flush, const std::string& user);
  void writeSessionLogforMVCleanup(const Message& message, const std::string& path, bool flush,
                                   const std::string& user);

  // Drops the pending lines of writeSessionLog (a new session starts).
  void refreshSessionLogBuffer();
  // Empties the file when it holds kClearLimitBytes or more, unless logs are retained.
  void clearLogs(const std::string& path);

  // The pending lines of the daemon, deduplication and schedule traces.
  std::string mDaemonTraceMsgs() const;
  void setMDaemonTraceMsgs(std::string text);
  std::string mDedupTraceMsgs() const;
  void setMDedupTraceMsgs(std::string text);
  std::string mScheduleTraceMsgs() const;
  void setMScheduleTraceMsgs(std::string text);

 private:
  struct TraceKind {
    const char* key;
    LogBuffer buffer;
  };
  void traceWrite(TraceKind& kind, const Message& message, bool flush);
  void fixedSessionWrite(LogBuffer& buffer, const std::string& path, const Message& message, bool flush,
                         const std::string* user);
  void sessionFileWrite(std::map<std::string, LogBuffer>& buffers, const Message& message,
                        const std::string& path, bool flush, const std::string* user);

  // One mutex per trace kind; interactive and app-interface share theirs.
  mutable std::mutex daemonMu_, interactiveMu_, operationMu_, remoteMu_, dedupMu_, scheduleMu_;
  // Every session buffer, cleanup ones included.
  mutable std::mutex sessionMu_;

  TraceKind daemon_{"DaemonTraceFilePath", {}};               // guarded by daemonMu_
  TraceKind interactive_{"InteractiveTraceFilePath", {}};     // guarded by interactiveMu_
  TraceKind appInterface_{"AppInterfaceTraceFilePath", {}};   // guarded by interactiveMu_
  TraceKind operation_{"OperationTraceFilePath", {}};         // guarded by operationMu_
  TraceKind remote_{"RemoteTraceFile", {}};                   // guarded by remoteMu_
  TraceKind dedup_{"DeduplicationTraceFilePath", {}};         // guarded by dedupMu_
  TraceKind schedule_{"ScheduleTraceFilePath", {}};           // guarded by scheduleMu_

  // Guarded by sessionMu_.
  LogBuffer daemonSession_, mervoSession_, syncSession_;
  LogBuffer daemonSessionCleanup_, mervoSessionCleanup_;
  std::map<std::string, LogBuffer> sessionFiles_, sessionFilesCleanup_;
};

}  // namespace tarsel
