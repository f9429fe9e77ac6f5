#pragma once
// Whether the operations coordinator still holds an operation: an engine that
// is terminated reports its end only while its operation is still there.
// Implemented by the coordinator; called from engine threads.

#include <cstdint>
#include <string>

namespace tarsel {

class TarselOperationPresence {
 public:
  virtual ~TarselOperationPresence() = default;
  virtual bool doesOperationExistForUser(const std::string& user, std::int32_t operationType,
                                         const std::string& profile) const = 0;
};

}  // namespace tarsel
