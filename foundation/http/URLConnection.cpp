/*
 * Sends a blocking request and repeats it with the retry request after a transfer error or a
 * status other than 200. The options are built once and serve all attempts of a send. The retry
 * count lives in the object, so it carries over to later sends.
 */
#include "foundation/http/URLConnection.h"

#include "foundation/http/CurlTransfer.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {
constexpr int kMaxRetries = 2;
// The count of a connection made without a retry request: no retries.
constexpr int kNoRetries = 4;
}  // namespace

// The count is chosen from the member, not from the moved parameter, so retryRequest_ must be
// declared before retryCount_ in the class.
URLConnection::URLConnection(std::optional<HttpRequest> retryRequest)
    : retryRequest_(std::move(retryRequest)), retryCount_(retryRequest_ ? 0 : kNoRetries) {}

void URLConnection::setShouldRetry(bool shouldRetry) { shouldRetry_ = shouldRetry; }

void URLConnection::SetUserName(std::string userName, std::string password) {
  proxy_.userName = std::move(userName);
  proxy_.password = std::move(password);
}

void URLConnection::setProxySettings(const ProxySettings& proxy) {
  adoptProxyRoute(proxy_, proxy);
}

// The argument is ignored; each send takes its trust from WebServiceConfig.
void URLConnection::setShouldHAndleServerTrust(bool) {}

void URLConnection::setClientIdentityProvider(ClientIdentityProvider provider) {
  identity_ = std::move(provider);
  identitySet_ = true;
}

std::optional<std::string> URLConnection::sendSynchronousRequest(const HttpRequest& request,
                                                                 std::optional<HttpResponse>* response,
                                                                 std::optional<HttpError>* error) {
  TransferOptions options;
  options.proxy = proxy_;
  options.trust = WebServiceConfig::current().trust();
  options.identity = identitySet_ ? identity_ : processClientIdentityProvider();
  options.identityMissingTrace = "Authentication challenge in urlconnection cancelled";
  options.stop = stop_;

  const HttpRequest* next = &request;
  for (;;) {
    // Checked before each attempt, so a stop set during a failed transfer also prevents the retry.
    if (stop_ && stop_->load()) {
      if (response) response->reset();
      if (error) *error = HttpError{HttpError::kTransportDomain, 0, "request stopped"};
      return std::nullopt;
    }
    TransferResult result = CurlTransfer(*next, options).perform();
    // Taken before the count is raised: counts 0 and 1 allow a retry, 2 does not. That gives at
    // most three transfers, the first with request and the others with retryRequest_.
    const bool mayRetry = retryCount_ < kMaxRetries && shouldRetry_ && retryRequest_.has_value();

    if (result.error) {
      MVBackupProgressLogger::progressLogger().logAppInterfaceTrace(
          "\nConnection failed on retry error:" + result.error->description + " \n", true);
      if (mayRetry) {
        ++retryCount_;
        next = &*retryRequest_;
        continue;
      }
      if (response) response->reset();
      if (error) *error = std::move(result.error);
      return std::nullopt;
    }

    std::optional<std::string> body = std::move(result.body);
    if (result.response->statusCode != 200) {
      // While retries remain the reply's body is not kept.
      if (retryCount_ < kMaxRetries) body.reset();
      if (mayRetry) {
        ++retryCount_;
        next = &*retryRequest_;
        continue;
      }
    }
    if (response) *response = std::move(result.response);
    if (error) error->reset();
    return body;
  }
}

}  // namespace tarsel
