#pragma once
// RegistryArchiveCleanup: what the user registry asks of a profile's archive
// cleanup controller. The cleanup layer implements it; both calls may come from
// any thread.

#include <string>

#include "foundation/users/RegistryObject.h"

namespace tarsel {

class RegistryArchiveCleanup : public RegistryObject {
 public:
  // The account the controller cleans up for.
  virtual std::string userName() const = 0;
  // Asks a running cleanup to stop at its next check.
  virtual void setShouldStopCleanupOperation(bool stop) = 0;
};

}  // namespace tarsel
