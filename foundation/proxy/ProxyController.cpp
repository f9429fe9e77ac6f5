#include "foundation/proxy/ProxyController.h"

#include <memory>
#include <mutex>

#include "foundation/values/Plist.h"

namespace tarsel::daemon {

namespace {
bool proxyEnabled(const Value& settings) {
  const Value* v = settings.get("ProxyEnable");
  if (!v) return false;
  auto n = v->asInteger(0);
  return n == 1 || n == 2;
}
bool authEnabled(const Value& settings) {
  const Value* v = settings.get("ProxyAuthEnable");
  return v && v->asInteger(0) == 1;
}
}  // namespace

ProxyController::ProxyController(Unscramble unscramble) : unscramble_(std::move(unscramble)) {}

void ProxyController::initWithProxyDetailsFilePath(const std::string& path) {
  mSettingFilePath = path;
  mProxyData.clearProxyData();
  auto settings = ProxySetting();
  if (!settings || !proxyEnabled(*settings)) return;
  mProxyData.setIpaddress(settings->stringFor("ProxyAddress"));
  mProxyData.setPort(settings->get("ProxyPort") ? settings->get("ProxyPort")->asString() : std::string());
  if (authEnabled(*settings)) {
    mProxyData.setUserName(settings->stringFor("ProxyUserName"));
    std::string stored = settings->stringFor("ProxyPassword");
    mProxyData.setPassword(unscramble_ ? unscramble_(stored) : stored);
  }
}

void ProxyController::initWithProxySettingFilePath(const std::string& path) { mSettingFilePath = path; }

std::optional<Value> ProxyController::ProxySetting() const {
  if (mSettingFilePath.empty()) return std::nullopt;
  auto v = readPlistFile(mSettingFilePath);
  if (!v || !v->isDictionary()) return std::nullopt;
  return std::move(v.value());
}

std::string ProxyController::proxyArgument() const {
  const auto& d = mProxyData;
  // A proxy needs both its address and its port; without either the engine
  // connects directly.
  if (d.ipaddress().empty() || d.port().empty()) return "--proxy=";
  if (d.userName().empty()) return "--proxy=:@" + d.ipaddress() + ":" + d.port();
  return "--proxy=" + d.userName() + ":" + d.password() + "@" + d.ipaddress() + ":" + d.port();
}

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
  if (!password) return std::nullopt;
  ProxyCredentials c;
  c.userName = settings.stringFor("ProxyUserName");
  std::string stored = password->asString();
  c.password = unscramble ? unscramble(stored) : stored;
  return c;
}

std::optional<ProxyCredentials> ProxyController::credentialsFromFile(const std::string& path,
                                                                      const Unscramble& unscramble) {
  auto v = readPlistFile(path);
  if (!v) return std::nullopt;
  return credentialsFromSettings(*v, unscramble);
}

ProxySettings ProxyController::webProxySettings(const Value& settings, const Unscramble& unscramble) {
  ProxySettings p;
  if (!settings.isDictionary() || !proxyEnabled(settings)) return p;
  p.type = settings.get("ProxyEnable")->asInteger(0) == 2 ? ProxySettings::Type::System : ProxySettings::Type::Manual;
  p.host = settings.stringFor("ProxyAddress");
  p.port = settings.get("ProxyPort") ? settings.get("ProxyPort")->asString() : std::string();
  if (auto c = credentialsFromSettings(settings, unscramble)) {
    p.userName = std::move(c->userName);
    p.password = std::move(c->password);
  }
  return p;
}

ProxySettings ProxyController::webProxySettingsFromFile(const std::string& path, const Unscramble& unscramble) {
  auto v = readPlistFile(path);
  if (!v) return ProxySettings{};
  return webProxySettings(*v, unscramble);
}

}  // namespace tarsel::daemon
