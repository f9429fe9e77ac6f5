#pragma once
// WebServiceConfig: where the maker's web services are and which roots their
// certificates chain to. The values come from the key table:
//
//   "WebServiceHost", "WebServicePort"  the web scripts (account, update, notification)
//   "WebPingHost", "WebPingPort"        the ping endpoint the proxy check calls ("/")
//   "WebSiteHost", "WebSitePort"        the web site whose home page the internet check fetches
//   "WebServiceCAFile"                  PEM bundle of trusted roots (resolved under the system root)
//   "WebPinnedRootCertificate"          PEM file of the root the proxy check pins
//   "WhitelistedProxySetting"           record of the last proxy that passed the check
//
// A key the table lacks leaves its member empty (the system store for the CA
// file; no pinned root, so the proxy check fails; no whitelist record).
//
// Tests aim every request at a loopback stand-in with setCurrent(); the
// override is process-wide and is meant for tests only.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/TlsTrust.h"

namespace tarsel {

struct WebServiceConfig {
  std::string webServiceHost;
  int webServicePort = 443;
  std::string pingHost;
  int pingPort = 443;
  std::string webSiteHost;
  int webSitePort = 443;
  std::string caFile;
  std::string pinnedRootFile;
  std::string whitelistedProxyFile;

  // "https://host[:port]" + path (the port is left out when it is 443).
  std::string webServiceURL(std::string_view path) const;
  std::string pingURL() const;     // the ping endpoint, path "/"
  std::string webSiteURL() const;  // the home page, path "/"

  // Trust for ordinary requests (the CA file; no pin).
  TlsTrust trust() const;

  static WebServiceConfig fromKeyTable();
  // The override when one is installed, else fromKeyTable(). Thread-safe.
  static WebServiceConfig current();
  static void setCurrent(std::optional<WebServiceConfig> config);
};

// "https://host[:port]path" with IPv6 literals bracketed.
std::string httpsURL(std::string_view host, int port, std::string_view path);

}  // namespace tarsel
