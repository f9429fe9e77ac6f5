#pragma once
// RemoteDashboard: how the operation logs reach a profile's remote-management
// client (its progress channels and its status pushes). The remote layer
// implements it over the registry's clients; the program sets it on the
// operation reports.
//
// Any thread; answers at once.

#include <memory>
#include <string>

#include "daemon/schedule_logs/reports/RemoteProgressStop.h"

namespace tarsel {

class RemoteDashboard {
 public:
  virtual ~RemoteDashboard() = default;
  // The profile's remote client; none when the profile has none (or it
  // offers no progress channels).
  virtual std::shared_ptr<RemoteProgressChannels> channelsForProfile(const std::string& profile) const = 0;
};

}  // namespace tarsel
