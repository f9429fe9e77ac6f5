#pragma once
// AccountDeviceIds: the program's device ids of the cleanups: the device id
// recorded for the account on this computer (its device information file, or
// the machine-wide record), read afresh at each call.
//
// Threads: any.

#include "daemon/cleanup/CleanupServices.h"

namespace tarsel {

class AccountDeviceIds final : public DeviceIdService {
 public:
  std::string deviceIdForUser(const std::string& user) const override;
};

}  // namespace tarsel
