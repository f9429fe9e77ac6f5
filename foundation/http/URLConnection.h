#pragma once
// URLConnection: a blocking request with up to two retries, used by the
// daemon's account, update, dashboard, e-mail-notification and server-time
// calls and by the monitor.
//
// Attempts: the caller's request once, then the retry request up to twice,
// after a failure or a status other than 200 (while retries are allowed and a
// retry request was given). The caller gets the response and body of the last
// attempt, or the last error. While retries remain, a non-200 reply's body is
// dropped: a final non-200 reply keeps its body only when two retries were made
// (or when the connection has no retry request at all). Each failure writes
// "Connection failed on retry error:..." to the application-interface trace.
//
// One object per request; not for two threads at once. Blocks the calling
// thread (any thread) until the request is over.

#include <atomic>
#include <optional>
#include <string>

#include "foundation/http/ClientIdentityProvider.h"
#include "foundation/http/HttpError.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/HttpResponse.h"
#include "foundation/http/ProxySettings.h"

namespace tarsel {

class URLConnection {
 public:
  // retryRequest: sent for every retry; without one the connection makes one
  // attempt only and never drops a body.
  explicit URLConnection(std::optional<HttpRequest> retryRequest = std::nullopt);

  void setShouldRetry(bool shouldRetry);
  // Proxy credentials, answered only to the proxy.
  void SetUserName(std::string userName, std::string password);
  // The proxy to go through (its credentials too, when it carries them).
  void setProxySettings(const ProxySettings& proxy);
  // Kept for callers that ask for it: the server's chain and host name are
  // verified all the same.
  void setShouldHAndleServerTrust(bool handle);
  // Overrides the process-wide client identity.
  void setClientIdentityProvider(ClientIdentityProvider provider);
  // Optional, not owned (it must outlive the request): once it holds true the
  // attempt under way ends as failed within about a second and no further
  // attempt starts; a flag already true sends nothing.
  void setStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

  // Returns the last attempt's body (std::nullopt when the last attempt failed,
  // or when its non-200 body was dropped) and sets *response to its response;
  // when the last attempt failed, *error is set and *response is empty.
  std::optional<std::string> sendSynchronousRequest(const HttpRequest& request,
                                                    std::optional<HttpResponse>* response,
                                                    std::optional<HttpError>* error);

  int retryCount() const { return retryCount_; }

 private:
  std::optional<HttpRequest> retryRequest_;
  int retryCount_;
  bool shouldRetry_ = true;
  ProxySettings proxy_;
  ClientIdentityProvider identity_;
  bool identitySet_ = false;
  const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace tarsel
