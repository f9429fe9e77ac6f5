#pragma once
// ProxySettings: the proxy that web requests go through, as the proxy settings
// file describes it. The HTTP helpers only consume it; reading the file (and the
// credential rule) belongs to the code that owns that file.
//
// On this platform there is no system-wide proxy configuration that a root
// daemon could rely on, so the helpers route through `host`:`port` whenever the
// settings enable a proxy; credentials go to the proxy through the proxy
// mechanism of the transport (never as a request header).

#include <optional>
#include <string>

namespace tarsel {

struct ProxySettings {
  // The settings file's "ProxyEnable": 0 none, 1 entered by the user, 2 taken
  // from the system's network settings. 1 and 2 are treated alike.
  enum class Type { None = 0, Manual = 1, System = 2 };

  Type type = Type::None;
  std::string host;  // "ProxyAddress": host name or IP address
  std::string port;  // "ProxyPort": decimal digits as stored
  // Set only when the credential rule holds (proxy enabled, authentication on,
  // a stored password); the password is already unscrambled.
  std::optional<std::string> userName;
  std::optional<std::string> password;

  // A proxy is configured (whatever its address holds).
  bool isEnabled() const { return type != Type::None; }
  // Requests have an address to go through.
  bool hasRoute() const { return isEnabled() && !host.empty(); }
  // Both credentials are set.
  bool hasCredentials() const { return isEnabled() && userName.has_value() && password.has_value(); }
};

// Makes `proxy` the route of `target`. Credentials given earlier (the request
// classes' SetUserName) stay unless `proxy` brings credentials of its own.
inline void adoptProxyRoute(ProxySettings& target, const ProxySettings& proxy) {
  std::optional<std::string> userName = std::move(target.userName);
  std::optional<std::string> password = std::move(target.password);
  target = proxy;
  if (!proxy.userName && !proxy.password) {
    target.userName = std::move(userName);
    target.password = std::move(password);
  }
}

}  // namespace tarsel
