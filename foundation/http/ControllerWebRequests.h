#pragma once
// ControllerWebRequests: the daemon controller's three blocking web requests
// and the proxy-credential test they share. The local file database code uses
// them for its server listing and deletion requests. Each call blocks the
// calling thread until the reply is complete or has failed.
//
// The proxy settings are read anew for every call through the source given at
// construction (a source that cannot read them answers ProxySettings{}: the
// request is then sent without a proxy). No state of its own: any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/HttpError.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/ProxySettings.h"

namespace tarsel {

class ControllerWebRequests {
 public:
  using ProxySource = std::function<ProxySettings()>;
  static constexpr double kScriptTimeoutSeconds = 900;

  explicit ControllerWebRequests(ProxySource proxySource);

  // Sends the request as built (method, body, headers, time-out) through
  // SynchronousWrapper; the body received (perhaps partial or empty) and the
  // failure through *error. No request: std::nullopt at once.
  std::optional<std::string> executeAsynchronousRequest(const std::optional<HttpRequest>& request,
                                                        std::optional<HttpError>* error) const;
  // A plain GET of the address with a 900 s time-out through SynchronousWrapper.
  // An empty address: std::nullopt at once, nothing sent.
  std::optional<std::string> executeAsynchronousScript(std::string_view url, std::optional<HttpError>* error) const;
  // A plain GET of `url` (900 s time-out) through URLConnection with a request
  // for `retryUrl` as its retry request; std::nullopt with *error when no reply
  // arrived.
  std::optional<std::string> executeAsynchronousScriptWithUrlConnection(std::string_view url,
                                                                        std::optional<HttpError>* error,
                                                                        std::string_view retryUrl) const;
  // True when a proxy with credentials is configured; then the pointers that
  // are given receive the user name and the (unscrambled) password.
  bool isProxyEnabled(std::string* userName, std::string* password) const;

 private:
  ProxySettings proxy() const;
  ProxySource proxySource_;
};

}  // namespace tarsel
