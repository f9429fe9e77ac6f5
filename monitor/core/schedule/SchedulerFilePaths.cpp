/*
 * Maps a numeric file id to a key and a form, then lets the shared catalog evaluator build the
 * path. The evaluator asks back for the home folder or the login name when a form contains P or L.
 * An id without an entry ends early with an empty string, so a caller has to expect one.
 */
#include "monitor/core/schedule/SchedulerFilePaths.h"

#include <optional>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/PathCatalogForm.h"
#include "foundation/paths/PathComponent.h"

namespace tarsel::monitor {

namespace {

// Forms (foundation/keys/PathCatalogForm.h): P the monitor user's home, L
// the monitor user's login name (the user's state folder), k a
// "%@" kept for the caller, s standardized.
std::optional<PathCatalogEntry> entryFor(int fileId) {
  // The numbers are the interface: callers pass them as literals, such as 37 for the schedule file
  // and 19 for the destinations in TarselSchedulerController. Renumbering a case means changing
  // its callers too.
  switch (fileId) {
    case 0: return PathCatalogEntry{"UserDetailsPath", "k"};
    case 4: return PathCatalogEntry{"LastUserLoginDetailsFilePath", "Ps"};
    case 5: return PathCatalogEntry{"SessionLogsFolderPath", "Ps"};
    case 7: return PathCatalogEntry{"SchedulerState", "Ls"};
    case 8: return PathCatalogEntry{"ApplicationStatusPath", ""};
    case 9: return PathCatalogEntry{"ApplicationExecName", ""};
    case 10: return PathCatalogEntry{"ApplicationExecPath", ""};
    case 11: return PathCatalogEntry{"DeduplicationTraceFilePath", ""};
    case 12: return PathCatalogEntry{"ApplicationRootFolderPath", ""};
    case 14: return PathCatalogEntry{"DeamonPreferencePath", ""};
    case 17: return PathCatalogEntry{"ApplicationPreferenceFile", "Ps"};
    case 18: return PathCatalogEntry{"BackupsetPath", "Pks"};
    case 19: return PathCatalogEntry{"MultiplePCStateFilePath", ""};
    case 20: return PathCatalogEntry{"InteractiveTraceFilePath", ""};
    case 21: return PathCatalogEntry{"OperationTraceFilePath", ""};
    case 22: return PathCatalogEntry{"AppInterfaceTraceFilePath", ""};
    case 23: return PathCatalogEntry{"MonitorTraceFilePath", "Ls"};
    case 24: return PathCatalogEntry{"DaemonTraceFilePath", ""};
    case 25: return PathCatalogEntry{"ScheduleTraceFilePath", ""};
    case 26: return PathCatalogEntry{"RemoteTraceFile", "s"};
    case 27: return PathCatalogEntry{"InteractiveSessionLog", ""};
    case 28: return PathCatalogEntry{"ScheduledBackupLog", ""};
    case 29: return PathCatalogEntry{"LogsFolderPath", ""};
    case 37: return PathCatalogEntry{"SchedulerSettingsFile", "Ls"};
    // Same key as id 17 but without the "s" form, so this path is not standardized and the two ids
    // may give different text for one file.
    case 40: return PathCatalogEntry{"ApplicationPreferenceFile", "P"};
    case 41: return PathCatalogEntry{"SchedulerPreferencesFilePath", "Ls"};
    case 42: return PathCatalogEntry{"WebManagementLogFilePath", ""};
    case 44: return PathCatalogEntry{"SyncDaemonTraceLogFilePath", ""};
    default: return std::nullopt;
  }
}

}  // namespace

std::string SchedulerFilePaths::pathForApplicationFile(int fileId) const {
  auto entry = entryFor(fileId);
  if (!entry) return "";
  return evaluatePathCatalogEntry(*entry, [this](char letter) -> std::optional<std::string> {
    if (letter == 'P') return home_;
    // The login name becomes part of a path, so it is handed out only when it is a single
    // component. A name with a separator in it could lead to another folder.
    if (letter == 'L' && isSinglePathComponent(localUser_)) return localUser_;
    return std::nullopt;
  });
}

std::string SchedulerFilePaths::applicationName() { return MVLocalizedString("ApplicationFullName"); }

}  // namespace tarsel::monitor
