#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

// Placeholder until the buffered logger lands: lines are dropped.
MVBackupProgressLogger& MVBackupProgressLogger::progressLogger() {
  static MVBackupProgressLogger instance;
  return instance;
}
void MVBackupProgressLogger::logDaemonTrace(const Message&, bool) {}
void MVBackupProgressLogger::logInteractiveTrace(const Message&, bool) {}
void MVBackupProgressLogger::logAppInterfaceTrace(const Message&, bool) {}
void MVBackupProgressLogger::logOperationTrace(const Message&, bool) {}
void MVBackupProgressLogger::logRemoteTrace(const Message&, bool) {}
void MVBackupProgressLogger::logDedupTrace(const Message&, bool) {}
void MVBackupProgressLogger::logScheduleTrace(const Message&, bool) {}
void MVBackupProgressLogger::logDaemonSession(const Message&, bool) {}
void MVBackupProgressLogger::logMervoSession(const Message&, bool) {}
void MVBackupProgressLogger::logSyncInteractiveSession(const Message&, bool) {}
void MVBackupProgressLogger::writeSessionLog(const Message&, const std::string&, bool) {}

}  // namespace tarsel
