/*
 * Finds a profile's registered client by dynamic cast; no client, or one without progress
 * channels, gives null.
 */
#include "daemon/remote/RegistryRemoteDashboard.h"

#include "foundation/users/UserDS.h"

namespace tarsel::remote {

std::shared_ptr<RemoteProgressChannels> RegistryRemoteDashboard::channelsForProfile(const std::string& profile) const {
  return std::dynamic_pointer_cast<RemoteProgressChannels>(registry_.connChannelForProfile(profile));
}

}  // namespace tarsel::remote
