#pragma once
// RegistryChannel: what the user registry asks of a profile's remote-management
// channel. The remote-management layer implements it; may be called from any
// thread.

#include "foundation/users/RegistryObject.h"

namespace tarsel {

class RegistryChannel : public RegistryObject {
 public:
  // Asks the channel to end its work (polling, web socket) and not restart.
  virtual void setStopOperation(bool stop) = 0;
};

}  // namespace tarsel
