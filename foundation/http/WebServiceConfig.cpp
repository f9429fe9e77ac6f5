/*
 * Reads the service hosts, ports and file names from the key table and joins host, port and path
 * into https addresses. Nothing is cached here: without an override, current() looks every key up
 * again. The override is the one shared state, and it is touched only under gMutex.
 */
#include "foundation/http/WebServiceConfig.h"

#include <charconv>
#include <mutex>

#include "foundation/keys/MVLocalizedString.h"

namespace tarsel {
namespace {

std::mutex gMutex;
// Callers hold gMutex for as long as they use the returned reference.
std::optional<WebServiceConfig>& override() {
  static std::optional<WebServiceConfig> o;
  return o;
}

// The key's value, or "" when the table has none (the lookup then answers the key).
std::string keyValue(std::string_view key) {
  std::string value = MVLocalizedString(key);
  return value == key ? std::string() : value;
}

int portValue(std::string_view key, int fallback) {
  const std::string text = keyValue(key);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be a number from 1 to 65535: "8443" gives 8443, while "", "0", "80a" and
  // "70000" give the fallback.
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) return fallback;
  return port;
}

}  // namespace

std::string httpsURL(std::string_view host, int port, std::string_view path) {
  std::string url = "https://";
  const bool ipv6 = host.find(':') != std::string_view::npos && !host.starts_with("[");
  if (ipv6) url.push_back('[');
  url += host;
  if (ipv6) url.push_back(']');
  if (port != 443) url += ":" + std::to_string(port);
  if (!path.starts_with("/")) url.push_back('/');
  url += path;
  return url;
}

std::string WebServiceConfig::webServiceURL(std::string_view path) const {
  return httpsURL(webServiceHost, webServicePort, path);
}
std::string WebServiceConfig::pingURL() const { return httpsURL(pingHost, pingPort, "/"); }
std::string WebServiceConfig::webSiteURL() const { return httpsURL(webSiteHost, webSitePort, "/"); }

TlsTrust WebServiceConfig::trust() const { return TlsTrust{caFile, ""}; }

WebServiceConfig WebServiceConfig::fromKeyTable() {
  WebServiceConfig c;
  c.webServiceHost = keyValue("WebServiceHost");
  c.webServicePort = portValue("WebServicePort", 443);
  c.pingHost = keyValue("WebPingHost");
  c.pingPort = portValue("WebPingPort", 443);
  c.webSiteHost = keyValue("WebSiteHost");
  c.webSitePort = portValue("WebSitePort", 443);
  c.caFile = keyValue("WebServiceCAFile");
  c.pinnedRootFile = keyValue("WebPinnedRootCertificate");
  c.whitelistedProxyFile = keyValue("WhitelistedProxySetting");
  return c;
}

WebServiceConfig WebServiceConfig::current() {
  {
    std::lock_guard lock(gMutex);
    // Copied while the lock is held, so a later setCurrent() cannot change what the caller got.
    if (override()) return *override();
  }
  return fromKeyTable();
}

void WebServiceConfig::setCurrent(std::optional<WebServiceConfig> config) {
  std::lock_guard lock(gMutex);
  // std::nullopt removes the override, and current() reads the key table again.
  override() = std::move(config);
}

}  // namespace tarsel
