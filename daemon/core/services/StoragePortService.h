#pragma once
// StoragePortService: the port of the storage service a profile's account
// uses, as its last sign-in recorded it. In the program the user registry
// answers; tests hand in a fixed port.
//
// Threads: any thread.

#include <string>

namespace tarsel {

class StoragePortService {
 public:
  virtual ~StoragePortService() = default;
  // "443" when nothing is recorded for the profile.
  virtual std::string storagePort(const std::string& profile) const = 0;
};

}  // namespace tarsel
