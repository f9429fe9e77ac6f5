#pragma once
// interactiveExclusionRules: the exclusion rules of an interactive backup as
// both operation managers apply them: the account's own rules (no profile
// default locations, no added name patterns) and the controller's
// hidden-items switch, loaded for the controller's account and profile.
//
// Threads: any; reads the settings file each call.

#include <memory>

#include "daemon/enumeration/TarselOperationFileExcludeController.h"

namespace tarsel {

class Accounts;
class MountTable;
class VexloBackupRestoreHandlerProtocol;

TarselOperationFileExcludeController interactiveExclusionRules(std::shared_ptr<const Accounts> accounts,
                                                               std::shared_ptr<const MountTable> mounts,
                                                               const VexloBackupRestoreHandlerProtocol& controller);

}  // namespace tarsel
