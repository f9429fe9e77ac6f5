#pragma once
// The buffered trace and session logger shared by the whole program.
// Reach the process-wide instance with MVBackupProgressLogger::progressLogger().
// A message may be absent (std::nullopt); flush writes the kind's buffer at once.
// Every writer may be called from any thread; none may be called from inside
// another writer.

#include <optional>
#include <string>

namespace tarsel {

class MVBackupProgressLogger {
 public:
  using Message = std::optional<std::string>;

  static MVBackupProgressLogger& progressLogger();

  void logDaemonTrace(const Message& message, bool flush);
  void logInteractiveTrace(const Message& message, bool flush);
  void logAppInterfaceTrace(const Message& message, bool flush);
  void logOperationTrace(const Message& message, bool flush);
  void logRemoteTrace(const Message& message, bool flush);
  void logDedupTrace(const Message& message, bool flush);
  void logScheduleTrace(const Message& message, bool flush);
  void logDaemonSession(const Message& message, bool flush);
  void logMervoSession(const Message& message, bool flush);
  void logSyncInteractiveSession(const Message& message, bool flush);
  void writeSessionLog(const Message& message, const std::string& path, bool flush);
};

}  // namespace tarsel
