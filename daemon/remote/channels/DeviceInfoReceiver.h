#pragma once
// DeviceInfoReceiver: where a profile's remote client hands the device list
// that comes with the account's browser list (the device-information code
// implements it).
//
// Threads: called on a queue of the remote layer, never the browser monitor's
// thread; it may block.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel::remote {

class DeviceInfoReceiver {
 public:
  virtual ~DeviceInfoReceiver() = default;
  // `devices`: the reply's "device" list, as the server sent it (not empty).
  virtual void checkForDeviceInfo(const Value& devices, const std::string& user, const std::string& profile) = 0;
};

}  // namespace tarsel::remote
