/*
 * Carries the cleanups' web requests over the daemon's proxy. Each call builds its own
 * ControllerWebRequests from the shared state, so nothing of one request is kept for the next, and
 * a reported error turns the reply into nullopt, whatever text came with it.
 */
#include "daemon/cleanup/CleanupWeb.h"

#include "daemon/local_database/ldb/LDBSharedState.h"
#include "foundation/http/ControllerWebRequests.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel::cleanup {

namespace {

// Without a state the path stays empty. The reader function holds its own copy of the path, so it
// does not depend on the state living on, and it hands over MervoExtension::decryptedString() for
// the values the file keeps scrambled.
ControllerWebRequests webRequestsThroughDaemonProxy(const std::shared_ptr<LDBSharedState>& state) {
  const std::string proxyFile = state ? state->services().key("ProxySetting") : std::string();
  return ControllerWebRequests([proxyFile] {
    return daemon::ProxyController::webProxySettingsFromFile(
        proxyFile, [](const std::string& s) { return MervoExtension::decryptedString(s); });
  });
}

class ProxiedCleanupWeb final : public CleanupWebService {
 public:
  explicit ProxiedCleanupWeb(std::shared_ptr<LDBSharedState> state) : state_(std::move(state)) {}

  std::optional<std::string> fetchScript(const std::string& url) override {
    const ControllerWebRequests web = webRequestsThroughDaemonProxy(state_);
    std::optional<HttpError> error;
    auto reply = web.executeAsynchronousScript(url, &error);
    if (error) return std::nullopt;
    return reply;
  }
  std::optional<std::string> send(const HttpRequest& request) override {
    const ControllerWebRequests web = webRequestsThroughDaemonProxy(state_);
    std::optional<HttpError> error;
    auto reply = web.executeAsynchronousRequest(request, &error);
    if (error) return std::nullopt;
    return reply;
  }

 private:
  std::shared_ptr<LDBSharedState> state_;
};

}  // namespace

std::shared_ptr<CleanupWebService> webThroughDaemonProxy(std::shared_ptr<LDBSharedState> state) {
  return std::make_shared<ProxiedCleanupWeb>(std::move(state));
}

}  // namespace tarsel::cleanup
