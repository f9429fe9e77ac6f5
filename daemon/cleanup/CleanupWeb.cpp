#include "daemon/cleanup/CleanupWeb.h"

#include "daemon/local_database/LDBSharedState.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel::cleanup {

ControllerWebRequests webRequestsThroughDaemonProxy(const std::shared_ptr<LDBSharedState>& state) {
  const std::string proxyFile = state ? state->services().key("ProxySetting") : std::string();
  return ControllerWebRequests([proxyFile] {
    return daemon::ProxyController::webProxySettingsFromFile(
        proxyFile, [](const std::string& s) { return MervoExtension::decryptedString(s); });
  });
}

}  // namespace tarsel::cleanup
