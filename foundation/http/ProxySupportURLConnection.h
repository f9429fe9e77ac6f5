#pragma once
// ProxySupportURLConnection: one request, one attempt, through the configured
// proxy: blocking, or non-blocking with a completion handler. The
// remote-management channels, the settings documents, the dashboard log and
// the Wi-Fi device calls use it.
//
// A reply with any status comes back with its body; only a failed transfer is
// an error. It offers no client certificate.
//
// Threads: the blocking send runs on the calling thread (any thread). The
// handler of the non-blocking send runs once on the network thread (never
// after cancel() of its transfer returned); the object need not outlive the
// call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/http/HttpError.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/HttpResponse.h"
#include "foundation/http/ProxySettings.h"

namespace tarsel {

class HttpMultiLoop;

class ProxySupportURLConnection {
 public:
  using Handler = std::function<void(std::optional<std::string> data, std::optional<HttpResponse> response,
                                     std::optional<HttpError> error)>;

  explicit ProxySupportURLConnection(std::optional<HttpRequest> request = std::nullopt);

  // Every caller passes false: a request through this class is one attempt.
  void setShouldRetry(bool shouldRetry);
  void SetUserName(std::string userName, std::string password);
  void setProxySettings(const ProxySettings& proxy);
  void setLoop(HttpMultiLoop* loop);  // the network thread for sendAsynchronousRequest

  // Body and response on success (*error empty); std::nullopt with *response
  // empty and *error set on failure.
  std::optional<std::string> sendSynchronousRequest(const HttpRequest& request,
                                                    std::optional<HttpResponse>* response,
                                                    std::optional<HttpError>* error);
  // Returns at once; the handler runs once with (data, response) or (error),
  // unless cancel() with the returned transfer id comes first.
  std::uint64_t sendAsynchronousRequest(const HttpRequest& request, Handler handler);
  // Ends a transfer of sendAsynchronousRequest: once this returns its handler
  // will not start (one running on the network thread is waited for). Any
  // thread but the network thread; a finished or unknown id is ignored.
  void cancel(std::uint64_t transfer);

 private:
  std::optional<HttpRequest> request_;
  bool shouldRetry_ = true;
  ProxySettings proxy_;
  HttpMultiLoop* loop_ = nullptr;
};

}  // namespace tarsel
