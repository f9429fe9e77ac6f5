/*
 * Builds the file exclusion rules for one interactive operation from the controller's hidden-file
 * setting, user name and profile, with profile defaults and added patterns switched off.
 */
#include "daemon/two_engine/controllers/InteractiveExclusionRules.h"

#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "foundation/users/ClientUser.h"

namespace tarsel {

TarselOperationFileExcludeController interactiveExclusionRules(std::shared_ptr<const Accounts> accounts,
                                                               std::shared_ptr<const MountTable> mounts,
                                                               const VexloBackupRestoreHandlerProtocol& controller) {
  TarselOperationFileExcludeController::Options options;
  options.profileDefaults = false;
  options.addedPatterns = false;
  options.excludeHiddenFiles = controller.EnableExcludeHiddenFiles();
  TarselOperationFileExcludeController rules({std::move(accounts), std::move(mounts)}, options);
  const auto user = controller.UserObject();
  rules.setUserName(user ? user->UserName() : std::string());
  rules.setProfileName(controller.profile());
  // Comes last, so the options and both names are in place when the dictionary is set up.
  rules.initializeExcludeDictionary();
  return rules;
}

}  // namespace tarsel
