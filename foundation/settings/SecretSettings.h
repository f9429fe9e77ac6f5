#pragma once
// SecretSettings: the values that used to be built into the programs (keys,
// passwords, password parts) live in one settings file that only the superuser
// can change: a property list of string members. Each value has a default equal
// to its former built-in value, so files written with it stay readable.
//
// The file is the value of key "SecretSettingsPath", else
// /etc/tarsel/secret-settings.plist (under the system root). It is used only
// when it belongs to the superuser (to this process's user under a sandbox
// root) and no one else may write it; otherwise the defaults apply and the
// daemon trace says why. Programs that may not read it (the monitor) get the
// defaults. Safe to call from any thread; the file is read at each call.

#include <string>
#include <string_view>

namespace tarsel {

class SecretSettings {
 public:
  // The member `name` of the file when it is a text, else `defaultValue`.
  static std::string value(std::string_view name, std::string_view defaultValue);
  static std::string settingsFilePath();
};

}  // namespace tarsel
