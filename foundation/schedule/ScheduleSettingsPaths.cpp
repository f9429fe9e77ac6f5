/*
 * Builds the path of a per-account settings file by filling the caller's values into a path
 * template found by its key, then standardizing the result.
 */
#include "foundation/schedule/ScheduleSettingsPaths.h"

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel::ScheduleSettingsPaths {

std::string notificationDetails(const std::string& home, const std::string& account) {
  // The check comes before the filling, since an account such as "a/b" would otherwise add a
  // folder level to the path.
  if (home.empty() || !isSinglePathComponent(account)) return "";
  return standardizePath(fillPlaceholders(MVLocalizedString("NotificationDetailsFilePath"), {home, account}));
}

std::string cutoffDetails(const std::string& localUser, const std::string& account) {
  return UserStateFolder::keyPath("NotificationDetailsRootFilePath", localUser, {account});
}

std::string lockDetails(const std::string& account) {
  if (!isSinglePathComponent(account)) return "";
  return standardizePath(fillPlaceholders(MVLocalizedString("lockDetailsPath"), {account}));
}

}  // namespace tarsel::ScheduleSettingsPaths
