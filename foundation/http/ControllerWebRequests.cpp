/*
 * Turns an address or a ready request into one blocking transfer, through SynchronousWrapper or
 * URLConnection. Each call reads the proxy settings once and splits that copy: the route goes in
 * without credentials, and the user name and password follow separately when hasCredentials()
 * holds.
 */
#include "foundation/http/ControllerWebRequests.h"

#include "foundation/http/SynchronousWrapper.h"
#include "foundation/http/URLConnection.h"

namespace tarsel {

namespace {
// The route of the settings without their credentials: those are given only
// when isProxyEnabled says so.
ProxySettings routeOf(ProxySettings settings) {
  settings.userName.reset();
  settings.password.reset();
  return settings;
}

// Leaves both outputs untouched when it returns false. Either pointer may be null, so
// isProxyEnabled also serves as a plain test.
bool credentialsOf(const ProxySettings& settings, std::string* userName, std::string* password) {
  if (!settings.hasCredentials()) return false;
  if (userName) *userName = *settings.userName;
  if (password) *password = *settings.password;
  return true;
}
}  // namespace

ControllerWebRequests::ControllerWebRequests(ProxySource proxySource) : proxySource_(std::move(proxySource)) {}

// Calling an empty std::function throws, so a missing source is answered with default settings.
ProxySettings ControllerWebRequests::proxy() const { return proxySource_ ? proxySource_() : ProxySettings{}; }

bool ControllerWebRequests::isProxyEnabled(std::string* userName, std::string* password) const {
  return credentialsOf(proxy(), userName, password);
}

std::optional<std::string> ControllerWebRequests::executeAsynchronousRequest(const std::optional<HttpRequest>& request,
                                                                             std::optional<HttpError>* error) const {
  if (!request) return std::nullopt;
  // Route and credentials come from this one read, so a settings change in between cannot pair one
  // proxy with another's password.
  const ProxySettings settings = proxy();
  SynchronousWrapper wrapper;
  wrapper.setProxySettings(routeOf(settings));
  std::string userName, password;
  if (credentialsOf(settings, &userName, &password)) wrapper.SetUserName(userName, password);
  return wrapper.sendSynchronousRequest(*request, error);
}

std::optional<std::string> ControllerWebRequests::executeAsynchronousScript(std::string_view url,
                                                                            std::optional<HttpError>* error) const {
  if (url.empty()) return std::nullopt;
  return executeAsynchronousRequest(HttpRequest(std::string(url), kScriptTimeoutSeconds), error);
}

std::optional<std::string> ControllerWebRequests::executeAsynchronousScriptWithUrlConnection(
    std::string_view url, std::optional<HttpError>* error, std::string_view retryUrl) const {
  if (url.empty()) return std::nullopt;
  // Stays unset for an empty retryUrl. The retry request is built without the 900 s time-out that
  // the main request gets.
  std::optional<HttpRequest> retryRequest;
  if (!retryUrl.empty()) retryRequest = HttpRequest(std::string(retryUrl));
  URLConnection connection(std::move(retryRequest));
  const ProxySettings settings = proxy();
  connection.setProxySettings(routeOf(settings));
  std::string userName, password;
  if (credentialsOf(settings, &userName, &password)) connection.SetUserName(userName, password);
  std::optional<HttpResponse> response;
  return connection.sendSynchronousRequest(HttpRequest(std::string(url), kScriptTimeoutSeconds), &response, error);
}

}  // namespace tarsel
