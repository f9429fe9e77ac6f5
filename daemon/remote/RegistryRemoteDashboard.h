#pragma once
// RegistryRemoteDashboard: the operation logs' way to a profile's remote
// client (RemoteDashboard): the client the user registry holds for the
// profile, when it keeps progress channels.
//
// Any thread; the registry must outlive it.

#include <memory>
#include <string>

#include "daemon/schedule_logs/reports/RemoteDashboard.h"

namespace tarsel {
class UserDS;
}

namespace tarsel::remote {

class RegistryRemoteDashboard final : public RemoteDashboard {
 public:
  explicit RegistryRemoteDashboard(UserDS& registry) : registry_(registry) {}
  std::shared_ptr<RemoteProgressChannels> channelsForProfile(const std::string& profile) const override;

 private:
  UserDS& registry_;
};

}  // namespace tarsel::remote
