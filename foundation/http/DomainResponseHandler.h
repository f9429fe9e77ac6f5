#pragma once
// DomainResponseHandler: is the network path trustworthy enough for a
// web-service call? Callers ask isValidResponse before every call and skip the
// call when it answers false.
//
// Without a proxy: yes. With a proxy that already passed (same address and
// port as the whitelisted-proxy record): yes. Otherwise the pinned request of
// NSURLSessionPinning decides; a pass is recorded in the whitelisted-proxy
// file (address, port, switches and user name: never the password).
//
// Any thread; blocks for up to the ping request's time-out. Two threads
// checking one new proxy both make the request and both write the same record.

#include <string>

#include "foundation/http/ProxySettings.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/values/Value.h"

namespace tarsel {

class DomainResponseHandler {
 public:
  static bool isValidResponse(const ProxySettings& settings);
  // The record's "ProxyAddress" and "ProxyPort" equal the settings' (as text);
  // false without a record.
  static bool isProxyWhiteListed(const ProxySettings& settings);
  static bool isCertificateMatchingUsingURLSession(const ProxySettings& settings);

  // What the whitelisted-proxy file holds for these settings.
  static Value whitelistRecord(const ProxySettings& settings);
};

}  // namespace tarsel
