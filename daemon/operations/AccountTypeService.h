#pragma once
// AccountTypeService: the type of a cloud account as the user registry
// records it (0 a plain account, 1 and 2 de-duplicating, 3 a storage-service
// account). The operations layer reads it to choose managers, count files
// and build engine runs; in the program the user registry answers, tests hand
// in a fixed type.
//
// Threads: any thread.

#include <cstdint>
#include <string>

namespace tarsel {

class AccountTypeService {
 public:
  virtual ~AccountTypeService() = default;
  virtual std::int32_t typeOfUser(const std::string& user) const = 0;
};

}  // namespace tarsel
