#pragma once
// RegisteredEnumerations: continuous protection's view of the de-duplicating
// enumerations the user registry holds (one per profile and backup-set type):
// the change filter asks the registered one whether a folder is left out of
// the walk. Any thread.

#include <memory>

#include "daemon/enumeration/CDPController.h"

namespace tarsel {

class UserDS;

// The lookup over `registry`, which outlives it.
std::shared_ptr<CDPEnumerationLookup> registeredEnumerationLookup(UserDS& registry);
// Hands a change record to the "Online" enumeration registered in `registry`
// for the profile (nothing when none is).
void forwardToRegisteredEnumeration(UserDS& registry, const std::string& profile, const std::string& user,
                                    const Value& record);

}  // namespace tarsel
