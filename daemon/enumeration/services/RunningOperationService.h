#pragma once
// RunningOperationService: what the enumeration layer asks of the running
// operations: the record of the operation of one type that runs for an
// account at a profile. In the program the core operations' coordinator
// stands behind it; tests hand in a table.
//
// Threads: any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class RunningOperationService {
 public:
  virtual ~RunningOperationService() = default;
  // The running operation's details ("operationDetailedType", ...); none
  // when no operation of `type` runs for (user, profile).
  virtual std::optional<Value> currentOperation(const std::string& user, std::int64_t type,
                                                const std::string& profile) const = 0;
};

}  // namespace tarsel
