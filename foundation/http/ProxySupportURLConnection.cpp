/*
 * Sends one request in one attempt, either on the calling thread or on a network loop. Both ways
 * build their options from the stored proxy and the current service configuration, and both report
 * a transfer error without data, while a reply of any status counts as success.
 */
#include "foundation/http/ProxySupportURLConnection.h"

#include "foundation/http/CurlTransfer.h"
#include "foundation/http/HttpMultiLoop.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

ProxySupportURLConnection::ProxySupportURLConnection(std::optional<HttpRequest> request)
    : request_(std::move(request)) {}

void ProxySupportURLConnection::setShouldRetry(bool shouldRetry) { shouldRetry_ = shouldRetry; }

void ProxySupportURLConnection::SetUserName(std::string userName, std::string password) {
  proxy_.userName = std::move(userName);
  proxy_.password = std::move(password);
}

// Replaces the route but keeps credentials from SetUserName when the new settings bring none.
void ProxySupportURLConnection::setProxySettings(const ProxySettings& proxy) {
  adoptProxyRoute(proxy_, proxy);
}

void ProxySupportURLConnection::setLoop(HttpMultiLoop* loop) { loop_ = loop; }

namespace {
// The trust is read anew for each request, so a changed configuration applies from the next send
// on.
TransferOptions optionsFor(const ProxySettings& proxy) {
  TransferOptions options;
  options.proxy = proxy;
  options.trust = WebServiceConfig::current().trust();
  return options;
}
}  // namespace

std::optional<std::string> ProxySupportURLConnection::sendSynchronousRequest(const HttpRequest& request,
                                                                             std::optional<HttpResponse>* response,
                                                                             std::optional<HttpError>* error) {
  TransferResult result = CurlTransfer(request, optionsFor(proxy_)).perform();
  if (result.error) {
    MVBackupProgressLogger::progressLogger().logAppInterfaceTrace(
        "\nConnection failed on retry error:" + result.error->description + " \n", true);
    // Either out-pointer may be null. Both are written on each path, so a caller reusing its
    // variables sees nothing left from an earlier call.
    if (response) response->reset();
    if (error) *error = std::move(result.error);
    return std::nullopt;
  }
  if (response) *response = std::move(result.response);
  if (error) error->reset();
  return std::move(result.body);
}

std::uint64_t ProxySupportURLConnection::sendAsynchronousRequest(const HttpRequest& request, Handler handler) {
  HttpMultiLoop& loop = loop_ ? *loop_ : HttpMultiLoop::shared();
  // The closure holds the handler but not this object, and the options carry a copy of proxy_, so
  // later setters do not touch a running transfer.
  return loop.start(request, optionsFor(proxy_), [handler = std::move(handler)](TransferResult result) {
    if (!handler) return;
    if (result.error) {
      handler(std::nullopt, std::nullopt, std::move(result.error));
    } else {
      handler(std::move(result.body), std::move(result.response), std::nullopt);
    }
  });
}

// The id belongs to the loop that issued it, so setLoop must not change the loop between the send
// and its cancel.
void ProxySupportURLConnection::cancel(std::uint64_t transfer) {
  (loop_ ? *loop_ : HttpMultiLoop::shared()).cancel(transfer);
}

}  // namespace tarsel
