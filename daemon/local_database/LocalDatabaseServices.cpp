/*
 * Returns the computer's name, or empty text when no machine service is set.
 */
#include "daemon/local_database/LocalDatabaseServices.h"

#include "foundation/utils/MVUtility.h"

namespace tarsel {

std::string LocalDatabaseServices::machineName() const {
  return machine ? MVUtility::machineName(*machine) : std::string();
}

}  // namespace tarsel
