#pragma once
// RegisteredEnumerations: continuous protection's view of the de-duplicating
// enumerations the user registry holds (one per profile and backup-set type):
// the change filter asks the registered one whether a folder is left out of
// the walk. Any thread.

#include <memory>

#include "daemon/enumeration/CDPController.h"

namespace tarsel {

class UserDS;

// The lookup over `registry` (UserDS::userDsObject() when null).
std::shared_ptr<CDPEnumerationLookup> registeredEnumerationLookup(UserDS* registry = nullptr);
// Hands a change record to the "Online" enumeration registered for the
// profile (nothing when none is).
void forwardToRegisteredEnumeration(const std::string& profile, const std::string& user, const Value& record,
                                    UserDS* registry = nullptr);

}  // namespace tarsel
