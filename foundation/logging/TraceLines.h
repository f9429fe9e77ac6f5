#pragma once
// One line to one of the trace files (flushed unless told otherwise), the helpers most sources write through.
// Kept in one header (instead of a file-local copy in each source) so that sources
// built in one unit share them.

#include <string>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/MVLogger.h"

namespace tarsel {

inline void daemonTrace(const std::string& line, bool flush = true) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, flush); }
inline void remoteTrace(const std::string& line, bool flush = true) { MVBackupProgressLogger::progressLogger().logRemoteTrace(line, flush); }
inline void dedupTrace(const std::string& line, bool flush = true) { MVBackupProgressLogger::progressLogger().logDedupTrace(line, flush); }
inline void interactiveTrace(const std::string& line, bool flush = true) {
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(line, flush);
}
inline void appInterfaceTrace(const std::string& line, bool flush = true) {
  MVBackupProgressLogger::progressLogger().logAppInterfaceTrace(line, flush);
}
inline void scheduleTrace(const std::string& line, bool flush = true) { MVBackupProgressLogger::progressLogger().logScheduleTrace(line, flush); }
// The monitor's own trace (dropped until the monitor names its file).
inline void monitorTrace(const std::string& line) { MVLogger::logMonitorTrace(line); }

}  // namespace tarsel
