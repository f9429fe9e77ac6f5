#include "monitor/core/preferences/ProxyController.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/RequireLoop.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/utils/MervoExtension.h"
#include "monitor/core/MonitorFiles.h"

namespace tarsel::monitor {

namespace {

long numberOf(const Value* v) {
  if (!v) return 0;
  return static_cast<long>(v->asInteger(0));
}

// "scheme://user:password@host:port/path" -> host and port.
std::optional<ProxyController::SystemProxy> parseProxyVariable(std::string text) {
  if (const auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  if (const auto slash = text.find('/'); slash != std::string::npos) text.erase(slash);
  if (const auto at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
  ProxyController::SystemProxy p;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':') p.port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    p.host = text.substr(0, colon);
    p.port = text.substr(colon + 1);
  } else {
    p.host = text;
  }
  if (p.host.empty()) return std::nullopt;
  return p;
}

}  // namespace

ProxyController::ProxyController(PreferenceServices services)
    : services_(std::move(services)), engine_([](const std::string& s) { return MervoExtension::decryptedString(s); }) {
  (void)requireLoop(services_.loop, "ProxyController");
  environment = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
}

std::string ProxyController::settingsPath() {
  return standardizePath(fillPlaceholders(MVLocalizedString("ProxySettingFilePath"), {"setting.plist"}));
}

std::string ProxyController::selectionRecordPath() const { return preferencePath(services_.home, "ProxyEnableCheck"); }

Value ProxyController::settingsFile() const {
  return SharedSettingsFile::read(settingsPath()).value_or(Value::makeDictionary());
}

void ProxyController::changed() {
  if (onChanged) onChanged();
}

void ProxyController::awakeFromNib() {
  loadProxySettings();
  controls_.message.clear();
  EnableProxy(controls_.selection);
}

void ProxyController::loadProxySettings() {
  const Value s = settingsFile();
  if (const Value* v = s.get("ProxyEnable")) controls_.selection = numberOf(v);
  if (controls_.selection < 0 || controls_.selection > 2) controls_.selection = 0;
  if (const Value* v = s.get("ProxyAuthEnable")) controls_.auth = numberOf(v) != 0;
  const long stored = numberOf(s.get("ProxyEnable"));
  controls_.userNameEnabled = controls_.passwordEnabled = controls_.auth && stored != 0;
  controls_.addressEnabled = controls_.portEnabled = stored != 0;
  if (s.size() > 0) {
    if (s.contains("ProxyAddress") && s.contains("ProxyPort")) {
      controls_.address = s.get("ProxyAddress")->asString();
      controls_.port = s.get("ProxyPort")->asString();
    }
    if (s.contains("ProxyUserName") && s.contains("ProxyPassword")) {
      controls_.userName = s.stringFor("ProxyUserName");
      controls_.password = MervoExtension::decryptedString(s.stringFor("ProxyPassword"));
    }
  }
  controls_.message.clear();
  changed();
}

void ProxyController::writeSelectionRecord() { (void)writeOwnPlist(selectionRecordPath(), mProxySettingDict_); }

void ProxyController::EnableProxy(long tag) {
  controls_.selection = tag;
  if (tag == 2) {
    GetProxySetting();
  } else {
    if (tag == 0) {
      controls_.auth = false;
      controls_.userName.clear();
      controls_.password.clear();
      controls_.address.clear();
      controls_.port.clear();
      controls_.message.clear();
    }
    controls_.focus = Field::Server;
    controls_.addressEnabled = controls_.portEnabled = controls_.authEnabled = tag == 1;
    if (tag == 1) {
      controls_.userNameEnabled = controls_.passwordEnabled = controls_.auth;
    } else {
      controls_.auth = false;
      controls_.userNameEnabled = controls_.passwordEnabled = false;
    }
    controls_.getProxySettingsEnabled = tag == 1;
  }
  if (tag == 1) controls_.okEnabled = true;
  mProxySettingDict_.set("ProxyEnable", Value(std::to_string(tag)));
  const Value stored = settingsFile();
  if (const Value* auth = stored.get("ProxyAuthEnable"))
    mProxySettingDict_.set("ProxyAuthEnable", Value(auth->asString()));
  writeSelectionRecord();
  changed();
}

void ProxyController::EnableProxyAuth(bool on) {
  controls_.auth = on;
  mProxySettingDict_.set("ProxyAuthEnable", Value(std::to_string(on ? 1 : 0)));
  writeSelectionRecord();
  controls_.focus = Field::UserName;
  controls_.userNameEnabled = controls_.passwordEnabled = on;
  changed();
}

std::optional<ProxyController::SystemProxy> ProxyController::systemProxy() const {
  if (!environment) return std::nullopt;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
    if (auto v = environment(name))
      if (auto p = parseProxyVariable(*v)) return p;
  return std::nullopt;
}

void ProxyController::GetProxySetting() {
  if (auto p = systemProxy()) {
    controls_.address = p->host;
    controls_.port = p->port;
    controls_.addressEnabled = controls_.portEnabled = controls_.authEnabled = true;
    controls_.userNameEnabled = controls_.passwordEnabled = controls_.auth;
    changed();
    return;
  }
  controls_.address.clear();
  controls_.port.clear();
  changed();
  if (alert) alert("Internet proxy settings are currently disabled.");
  RunLoop* loop = services_.loop;
  loop->post([this] { selectFirstMatrixRow(); });
}

void ProxyController::selectFirstMatrixRow() {
  const std::string path = settingsPath();
  const Value s = SharedSettingsFile::read(path).value_or(Value::makeDictionary());
  if (numberOf(s.get("ProxyEnable")) != 0 || numberOf(s.get("ProxyAuthEnable")) != 0) {
    const Value off = Value::makeDictionary({{"ProxyEnable", Value(0)}, {"ProxyAuthEnable", Value(0)}});
    if (Status st = SharedSettingsFile::replace(path, off, services_.clock); !st)
      preferencesTrace("Preferences: proxy settings not written: " + st.message());
  }
  EnableProxy(0);
}

bool ProxyController::fail(const std::string& message, Field field) {
  controls_.message = message;
  controls_.focus = field;
  changed();
  return false;
}

bool ProxyController::SaveSetting(std::optional<long> senderTag) {
  auto record = readDictionaryAt(selectionRecordPath());
  if (!record) return false;
  const long enable = numberOf(record->get("ProxyEnable"));
  const long auth = numberOf(record->get("ProxyAuthEnable"));
  if (enable == 0) {
    // The record of validated proxies is the daemon's; a monitor that may
    // not remove it says so in its trace.
    const std::string whitelist = standardizePath(MVLocalizedString("WhitelistedProxySetting"));
    if (!whitelist.empty() && ::unlink(whitelist.c_str()) != 0 && errno != ENOENT)
      preferencesTrace("Preferences: the validated-proxy record was not removed: " + std::string(std::strerror(errno)));
  } else {
    if (controls_.address.empty()) return fail("Server field cannot be blank", Field::Server);
    if (controls_.port.empty()) return fail("Port field cannot be blank", Field::Port);
    if (auth != 0) {
      if (controls_.userName.empty()) return fail("User name field cannot be blank", Field::UserName);
      if (controls_.password.empty()) return fail("Password field cannot be blank", Field::Password);
    }
  }
  Value settings = Value::makeDictionary();
  if (enable == 1 || enable == 2) {
    settings.set("ProxyAddress", Value(controls_.address));
    settings.set("ProxyPort", Value(controls_.port));
    if (controls_.auth) {
      settings.set("ProxyUserName", Value(controls_.userName));
      settings.set("ProxyPassword", Value(MervoExtension::encryptedString(controls_.password)));
    }
  }
  settings.set("ProxyEnable", Value(enable));
  settings.set("ProxyAuthEnable", Value(auth));
  if (Status s = SharedSettingsFile::replace(settingsPath(), settings, services_.clock); !s) {
    preferencesTrace("Preferences: proxy settings not written: " + s.message());
    return fail("The proxy settings could not be saved.", Field::None);
  }
  controls_.message.clear();
  changed();
  if (senderTag && *senderTag == 111 && closeWindow) closeWindow();
  return true;
}

void ProxyController::initWithProxyDetailsFilePath(const std::string& path) {
  engine_.initWithProxySettingFilePath(path);
  engine_.proxyData().clearProxyData();
  const auto s = SharedSettingsFile::read(path);
  if (!s || numberOf(s->get("ProxyEnable")) != 1) return;
  engine_.initWithProxyDetailsFilePath(path);
}

std::string ProxyController::proxyArgument() const { return engine_.proxyArgument(); }

}  // namespace tarsel::monitor
