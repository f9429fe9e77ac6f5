#pragma once
// MachineAdoption: the remote layer's part when another computer adopted this
// machine for an account: the account's remote-management and administrator
// channels stop, its server-database downloads are cancelled and its trust
// information is rewritten.
//
// Threads: any thread; the stops block the calling thread briefly.

#include <memory>

#include "daemon/core/services/ControllerRequestServices.h"
#include "daemon/core/services/RemoteAccessService.h"
#include "daemon/core/services/ServerDatabaseService.h"
#include "foundation/platform_api/MachineIdentity.h"

namespace tarsel::remote {

class MachineAdoption final : public MachineAdoptionService {
 public:
  struct Services {
    std::shared_ptr<RemoteAccessService> remote;           // required: the account's channels
    std::shared_ptr<const MachineIdentity> machine;        // required: the trust information
    // Optional: without it no download is cancelled (traced).
    std::shared_ptr<ServerDatabaseService> serverDatabase;
  };

  explicit MachineAdoption(Services services);

  void stopChannelsOfAccount(const std::string& account) override;
  void cancelServerDownloads(const std::string& account) override;
  void updateTrustInfo(const std::string& account, int value) override;

 private:
  Services services_;
};

}  // namespace tarsel::remote
