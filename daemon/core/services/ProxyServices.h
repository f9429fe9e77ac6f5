#pragma once
// The proxy the daemon core's web requests go through: the settings the
// proxy file holds and the check of the maker's pinned endpoint through
// that proxy. In the program the proxy settings file and the endpoint
// check stand behind them; tests hand in fixed answers.
//
// Threads: any thread; the check blocks for its request.

#include "foundation/http/ProxySettings.h"

namespace tarsel {

class ProxySettingsService {
 public:
  virtual ~ProxySettingsService() = default;
  // The proxy as the settings file describes it (credentials unscrambled).
  virtual ProxySettings proxySettings() const = 0;
};

class ProxyCheckService {
 public:
  virtual ~ProxyCheckService() = default;
  // Whether the pinned endpoint answers as expected through `proxy`.
  virtual bool proxyCheck(const ProxySettings& proxy) const = 0;
};

}  // namespace tarsel
