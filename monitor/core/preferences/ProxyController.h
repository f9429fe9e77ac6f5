#pragma once
// monitor::ProxyController: the proxy section of the network pane. The user
// chooses no proxy (0), a proxy entered by hand (1) or the system's proxy
// (2), with an optional user name and password.
//
// Files:
// - the proxy settings ("ProxySettingFilePath" with "setting.plist", the file
//   the daemon and the monitor's web requests read as "ProxySetting"): in the
//   shared folder, 0660, replaced whole under its lock by a save. Members
//   "ProxyEnable", "ProxyAuthEnable" (numbers), "ProxyAddress", "ProxyPort",
//   "ProxyUserName" and "ProxyPassword" (scrambled). One proxy per machine,
//   so every monitor user can read it: the password is never traced, shown
//   in clear in a trace or put on a command line.
// - the selection record ("ProxyEnableCheck", the user's own): the choice
//   while the window is open ("ProxyEnable", "ProxyAuthEnable" as texts);
//   a save reads the choice from it.
//
// The system's proxy comes from the environment: the HTTPS proxy variable,
// then the HTTP one ("https_proxy"/"HTTPS_PROXY", "http_proxy"/"HTTP_PROXY").
//
// A save with a blank server, port, user name (authentication on) or password
// (authentication on) writes nothing, says which field cannot be blank on the
// message line and keeps the window open with that field focused.
//
// Main thread only.

#include <functional>
#include <optional>
#include <string>

#include "foundation/proxy/ProxyController.h"
#include "monitor/core/preferences/PreferenceServices.h"

namespace tarsel::monitor {

class ProxyController {
 public:
  enum class Field { None, Server, Port, UserName, Password };
  struct Controls {
    long selection = 0;  // the radio tag
    std::string address, port, userName, password;
    bool auth = false;
    bool addressEnabled = false, portEnabled = false, authEnabled = false;
    bool userNameEnabled = false, passwordEnabled = false;
    bool getProxySettingsEnabled = false;
    bool okEnabled = true;
    std::string message;  // mThinClientErrorTextField
    Field focus = Field::None;
  };
  struct SystemProxy {
    std::string host;
    std::string port;
  };

  explicit ProxyController(PreferenceServices services);

  static std::string settingsPath();   // "ProxySettingFilePath" with "setting.plist"
  std::string selectionRecordPath() const;  // "ProxyEnableCheck"

  void awakeFromNib();
  void loadProxySettings();
  void EnableProxy(long tag);
  void EnableProxyAuth(bool on);
  void GetProxySetting();
  void selectFirstMatrixRow();
  // `senderTag` 111: the OK button (a successful save then closes the window).
  // Returns true when the settings file was written.
  bool SaveSetting(std::optional<long> senderTag);

  // Field edits of the window.
  void setAddress(std::string v) { controls_.address = std::move(v); }
  void setPort(std::string v) { controls_.port = std::move(v); }
  void setUserName(std::string v) { controls_.userName = std::move(v); }
  void setPassword(std::string v) { controls_.password = std::move(v); }

  // The engine's proxy data for the monitor's own engine runs: only a proxy
  // entered by hand ("ProxyEnable" 1) counts.
  void initWithProxyDetailsFilePath(const std::string& path);
  const daemon::ProxyData& proxyData() const { return engine_.proxyData(); }
  std::string proxyArgument() const;

  // The system's proxy; nothing when neither variable names a host.
  std::optional<SystemProxy> systemProxy() const;

  const Controls& controls() const { return controls_; }
  // Reads an environment variable (tests set their own).
  std::function<std::optional<std::string>(const char* name)> environment;
  // Shows the alert panel's message (modal).
  std::function<void(const std::string& message)> alert;
  // "closeProxySettingsWindow": the window closes when shown.
  std::function<void()> closeWindow;
  std::function<void()> onChanged;

 private:
  Value settingsFile() const;
  void writeSelectionRecord();
  void changed();
  bool fail(const std::string& message, Field field);

  PreferenceServices services_;
  Controls controls_;
  Value mProxySettingDict_ = Value::makeDictionary();
  daemon::ProxyController engine_;
};

}  // namespace tarsel::monitor
