/*
 * Reads the proxy settings file and gives its content in two forms: the engine's proxy argument
 * and a ProxySettings for web requests. Both paths apply the same tests, that the proxy is
 * switched on and that isUsableProxy accepts host and port, and otherwise yield a result without a
 * proxy. For the argument, initWithProxyDetailsFilePath must fill mProxyData before proxyArgument
 * reads it. The static functions work from a Value or a path and keep no state. Passwords pass
 * through the caller's Unscramble function, or are taken as stored when it is empty.
 */
#include "foundation/proxy/ProxyController.h"

#include <memory>
#include <mutex>

#include "foundation/engine/EngineOption.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel::daemon {

namespace {
// Both 1 and 2 mean a proxy is in use; webProxySettings tells them apart. A missing member or
// another number means none.
bool proxyEnabled(const Value& settings) {
  const Value* v = settings.get("ProxyEnable");
  if (!v) return false;
  auto n = v->asInteger(0);
  return n == 1 || n == 2;
}
std::string portText(const Value& settings) {
  const Value* v = settings.get("ProxyPort");
  return v ? v->asString() : std::string();
}
bool authEnabled(const Value& settings) {
  const Value* v = settings.get("ProxyAuthEnable");
  return v && v->asInteger(0) == 1;
}
}  // namespace

// Host and port are later joined into one user:password@host:port text, so characters that would
// shift its parts, such as '@' or '/', are refused, as are blanks and control characters.
bool ProxyController::isUsableProxy(const std::string& host, const std::string& port) {
  if (host.empty() || host.size() > 253) return false;
  // Unsigned, so that bytes above 0x7f are not negative on platforms with signed char and caught
  // by the test against ' '.
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7f || c == '@' || c == '/' || c == '\\' || c == '"') return false;
  // Five digits keep the number at 99999 or less, so the sum below cannot overflow. "65536" passes
  // the length test and fails the range; "0" fails it too.
  if (port.empty() || port.size() > 5) return false;
  long number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 65535;
}

ProxyController::ProxyController(Unscramble unscramble) : unscramble_(std::move(unscramble)) {}

void ProxyController::initWithProxyDetailsFilePath(const std::string& path) {
  mSettingFilePath = path;
  // Cleared before any early return, so a second call that finds the proxy off or unusable does
  // not leave the earlier proxy in place.
  mProxyData.clearProxyData();
  auto settings = ProxySetting();
  if (!settings || !proxyEnabled(*settings)) return;
  if (!isUsableProxy(settings->stringFor("ProxyAddress"), portText(*settings))) return;
  mProxyData.setIpaddress(settings->stringFor("ProxyAddress"));
  mProxyData.setPort(portText(*settings));
  if (authEnabled(*settings)) {
    mProxyData.setUserName(settings->stringFor("ProxyUserName"));
    std::string stored = settings->stringFor("ProxyPassword");
    mProxyData.setPassword(unscramble_ ? unscramble_(stored) : stored);
  }
}

// Only stores the path; the file is read when ProxySetting is called, and mProxyData is not filled
// from it.
void ProxyController::initWithProxySettingFilePath(const std::string& path) { mSettingFilePath = path; }

std::optional<Value> ProxyController::ProxySetting() const {
  if (mSettingFilePath.empty()) return std::nullopt;
  // The file lies in the shared folder that every monitor may write.
  return SharedSettingsFile::read(mSettingFilePath);
}

std::string ProxyController::proxyArgument() const {
  const auto& d = mProxyData;
  // A proxy needs both its address and its port; without either the engine
  // connects directly.
  const std::string option = engineOption(EngineOption::EmptyProxy);
  if (d.ipaddress().empty() || d.port().empty()) return option;
  // Without a user name the text before '@' is a lone colon: host "proxy" and port "8080" give the
  // option followed by ":@proxy:8080".
  if (d.userName().empty()) return option + ":@" + d.ipaddress() + ":" + d.port();
  return option + d.userName() + ":" + d.password() + "@" + d.ipaddress() + ":" + d.port();
}

// The path of the first call counts for the whole process; later calls get the same object,
// whatever path they pass.
ProxyController& ProxyController::sharedProxyControllerForPath(const std::string& path) {
  static std::once_flag once;
  static std::unique_ptr<ProxyController> shared;
  std::call_once(once, [&] {
    shared = std::make_unique<ProxyController>(Unscramble());  // it never reads a password
    shared->initWithProxySettingFilePath(path);
  });
  return *shared;
}

std::optional<ProxyCredentials> ProxyController::credentialsFromSettings(const Value& settings,
                                                                          const Unscramble& unscramble) {
  if (!settings.isDictionary() || settings.size() == 0) return std::nullopt;
  if (!proxyEnabled(settings) || !authEnabled(settings)) return std::nullopt;
  const Value* password = settings.get("ProxyPassword");
  // A missing password member means no credentials at all, while one that is present but empty
  // still gives a result.
  if (!password) return std::nullopt;
  ProxyCredentials c;
  c.userName = settings.stringFor("ProxyUserName");
  std::string stored = password->asString();
  c.password = unscramble ? unscramble(stored) : stored;
  return c;
}

std::optional<ProxyCredentials> ProxyController::credentialsFromFile(const std::string& path,
                                                                      const Unscramble& unscramble) {
  auto v = SharedSettingsFile::read(path);
  if (!v) return std::nullopt;
  return credentialsFromSettings(*v, unscramble);
}

ProxySettings ProxyController::webProxySettings(const Value& settings, const Unscramble& unscramble) {
  ProxySettings p;
  if (!settings.isDictionary() || !proxyEnabled(settings)) return p;
  if (!isUsableProxy(settings.stringFor("ProxyAddress"), portText(settings))) return p;
  // proxyEnabled has already found this member and seen 1 or 2 in it, so the pointer is not null
  // and whatever is not 2 is 1.
  p.type = settings.get("ProxyEnable")->asInteger(0) == 2 ? ProxySettings::Type::System : ProxySettings::Type::Manual;
  p.host = settings.stringFor("ProxyAddress");
  p.port = settings.get("ProxyPort") ? settings.get("ProxyPort")->asString() : std::string();
  // Without credentials the host and port still stand, and the proxy is used with no user name.
  if (auto c = credentialsFromSettings(settings, unscramble)) {
    p.userName = std::move(c->userName);
    p.password = std::move(c->password);
  }
  return p;
}

ProxySettings ProxyController::webProxySettingsFromFile(const std::string& path, const Unscramble& unscramble) {
  auto v = SharedSettingsFile::read(path);
  if (!v) return ProxySettings{};
  return webProxySettings(*v, unscramble);
}

std::string ProxyController::settingsFileProxyArgument() {
  // A new controller for each call, so the file is read again and a changed setting shows in the
  // next argument.
  ProxyController proxy([](const std::string& text) { return MervoExtension::decryptedString(text); });
  proxy.initWithProxyDetailsFilePath(MVLocalizedString("ProxySetting"));
  return proxy.proxyArgument();
}

}  // namespace tarsel::daemon
