/*
 * Turns numeric file ids into paths by way of a fixed table. Each id maps to a key and a short
 * form string, and the form's letters are resolved against the home folder, account and login name
 * held by the object. An id outside the table yields an empty string before any evaluation. The
 * separate key lookup swaps one engine path according to the account type.
 */
#include "monitor/core/TarselMonitorFilePaths.h"

#include <optional>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/PathCatalogForm.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel::monitor {

// The account type is checked on each call, so a result kept across a sign-in may name the wrong
// engine.
std::string monitorLocalizedString(std::string_view key) {
  if (key == "ExecuterPathVexlo" && MVUtility::isDedupServer()) return MVLocalizedString("ExecuterPathDedupVexlo");
  return MVLocalizedString(key);
}

namespace {

// Forms (foundation/keys/PathCatalogForm.h): P the monitor user's home,
// U the account, L the monitor user's login name (the user's state folder),
// k a "%@" kept for the caller, s standardized.
std::optional<PathCatalogEntry> entryFor(int fileId) {
  switch (fileId) {
    case 0: return PathCatalogEntry{"UserDetailsPath", "k"};
    case 3: return PathCatalogEntry{"SessionLogsPlistPath", "Ps"};
    case 4: return PathCatalogEntry{"LastUserLoginDetailsFilePath", "Ps"};
    case 5: return PathCatalogEntry{"SessionLogsFolderPath", "Ps"};
    case 6: return PathCatalogEntry{"SessionLogsNewFolderPath", "Ps"};
    case 7: return PathCatalogEntry{"SchedulerState", "Ls"};
    case 8: return PathCatalogEntry{"ApplicationStatusPath", ""};
    case 9: return PathCatalogEntry{"MonitorExecName", ""};
    case 10: return PathCatalogEntry{"MonitorExecPath", ""};
    case 12: return PathCatalogEntry{"ApplicationRootFolderPath", ""};
    case 37: return PathCatalogEntry{"SchedulerSettingsFile", "Ls"};
    case 38: return PathCatalogEntry{"SchedulerProgress", ""};
    case 39: return PathCatalogEntry{"BackupFailCountFilePath", "k"};
    case 40: return PathCatalogEntry{"ApplicationPreferenceFile", "P"};
    case 45: return PathCatalogEntry{"UserInfoPath", "U"};
    // Needs two values, the home folder for P and the account for U.
    case 46: return PathCatalogEntry{"InProcessState", "PU"};
    case 47: return PathCatalogEntry{"CDPFilePath", "Lk"};
    default: return std::nullopt;
  }
}

}  // namespace

std::string TarselMonitorFilePaths::pathForApplicationFile(int fileId) const {
  auto entry = entryFor(fileId);
  if (!entry) return "";
  // The evaluator asks for one value per letter. A login name that is empty or not a single path
  // component gives no value, which keeps it from pointing outside the state folder.
  return evaluatePathCatalogEntry(*entry, [this](char letter) -> std::optional<std::string> {
    if (letter == 'P' || letter == 'H') return home_;
    if (letter == 'U') return account_;
    if (letter == 'L' && isSinglePathComponent(localUser_)) return localUser_;
    return std::nullopt;
  });
}

std::string TarselMonitorFilePaths::applicationName() { return MVLocalizedString("ApplicationName"); }

}  // namespace tarsel::monitor
