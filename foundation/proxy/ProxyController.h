#pragma once
// ProxyController: the user's proxy settings (the plist at key "ProxySetting",
// written by the monitor's proxy pane, read afresh on every use) turned into
// the engine's "--proxy=" option, and the credential rule of web requests.
//
// The option carries the proxy password in clear when the proxy needs one;
// the runners move such an option off the command line into a private
// argument file (EngineArguments), and traces mask it.
//
// The stored password is scrambled; the controller is handed the function
// that unscrambles it (the keyless string scramble of the foundation).
//
// Not thread-safe; engine-driving classes make one per operation.

#include <functional>
#include <optional>
#include <string>

#include "foundation/http/ProxySettings.h"
#include "foundation/proxy/ProxyData.h"
#include "foundation/values/Value.h"

namespace tarsel::daemon {

// User name and password for a proxy that needs them.
struct ProxyCredentials {
  std::string userName;
  std::string password;  // unscrambled
};

class ProxyController {
 public:
  using Unscramble = std::function<std::string(const std::string&)>;

  // `unscramble` turns the stored "ProxyPassword" into the password (the
  // foundation's decryptedString); required, so no caller forgets it.
  explicit ProxyController(Unscramble unscramble);

  // Notes the settings file and fills the proxy data from it (all empty when
  // the file is missing, unreadable or has the proxy off).
  void initWithProxyDetailsFilePath(const std::string& path);
  // Only notes the settings file (for ProxySetting).
  void initWithProxySettingFilePath(const std::string& path);
  // The settings file as a dictionary; nullopt when unreadable.
  std::optional<Value> ProxySetting() const;

  // The engine option: "--proxy=" (no proxy), "--proxy=:@ADDRESS:PORT"
  // (no credentials) or "--proxy=USER:PASSWORD@ADDRESS:PORT".
  std::string proxyArgument() const;

  ProxyData& proxyData() { return mProxyData; }
  const ProxyData& proxyData() const { return mProxyData; }
  void setUserName(std::string v) { mProxyData.setUserName(std::move(v)); }
  void setPassword(std::string v) { mProxyData.setPassword(std::move(v)); }
  void setIpaddress(std::string v) { mProxyData.setIpaddress(std::move(v)); }
  void setPort(std::string v) { mProxyData.setPort(std::move(v)); }

  // One process-wide controller over the first path it was asked for (later
  // paths are ignored); it only notes the path. Thread-safe.
  static ProxyController& sharedProxyControllerForPath(const std::string& path);

  // The engine option from the machine's proxy settings file ("ProxySetting"
  // of the key table), its password unscrambled: what every engine run that
  // is given no other proxy uses.
  static std::string settingsFileProxyArgument();

  // The credential rule of web requests: credentials apply when the settings
  // have members, "ProxyEnable" is 1 or 2, "ProxyAuthEnable" is 1 and
  // "ProxyPassword" is present (numbers or numeric texts alike).
  static std::optional<ProxyCredentials> credentialsFromSettings(const Value& settings, const Unscramble& unscramble);
  static std::optional<ProxyCredentials> credentialsFromFile(const std::string& path, const Unscramble& unscramble);

  // A proxy is taken only with a host name (no blank, control character, "@",
  // "/", "\\" or quote) and a decimal port of 1..65535: the settings file is
  // written by the monitors and read by root.
  static bool isUsableProxy(const std::string& host, const std::string& port);

  // The settings as web requests take them: the proxy type, address and port,
  // and the credentials only when the credential rule holds. A missing or
  // unreadable file gives no proxy.
  static ProxySettings webProxySettings(const Value& settings, const Unscramble& unscramble);
  static ProxySettings webProxySettingsFromFile(const std::string& path, const Unscramble& unscramble);

 private:
  Unscramble unscramble_;
  std::string mSettingFilePath;
  ProxyData mProxyData;
};

}  // namespace tarsel::daemon
