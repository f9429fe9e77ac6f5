/*
 * Tests the connection with one blocking GET of the configured web site, directly or through the
 * given proxy.
 */
#include "foundation/http/InternetCheck.h"

#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"

namespace tarsel {

bool isActiveInternetAvailable(const ProxySettings& proxy) {
  const WebServiceConfig config = WebServiceConfig::current();
  if (config.webSiteHost.empty()) return false;
  HttpRequest request(config.webSiteURL());
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  if (!proxy.isEnabled()) {
    URLConnection connection;  // one attempt
    connection.sendSynchronousRequest(request, &response, &error);
    // Without a proxy any reply proves the connection, even a 404 or 500.
    return response.has_value();
  }
  URLConnection connection(request);
  connection.setShouldRetry(false);
  connection.setProxySettings(proxy);
  connection.sendSynchronousRequest(request, &response, &error);
  // A proxy can answer by itself, for example with 407 or 502, so here only a 200 counts.
  return response && response->statusCode == 200;
}

}  // namespace tarsel
