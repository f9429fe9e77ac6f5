#pragma once
// Small rules the remote layer's start-up and administrator channels share:
// key-table files, the adoption marker, the login details' flags and
// accounts, the server port.

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Value.h"

namespace tarsel::remote::remote_access_detail {

inline std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The absolute path a key names, filled; "" when it is no absolute path.
inline std::string keyFile(const char* key, std::initializer_list<std::string_view> args) {
  const std::string path = standardizePath(fillPlaceholders(MVLocalizedString(key), args));
  return !path.empty() && path[0] == '/' ? path : std::string();
}

// The computer was adopted into another account: nothing of remote management
// runs for the account on this computer.
inline bool adopted(const std::string& user) {
  const std::string marker = keyFile("MachineAdoptStatus", {user});
  return !marker.empty() && ProfileFiles().exists(marker);
}

inline bool isTrue(const Value* v) { return v && v->isNumber() && v->asBool(); }

inline std::string serverPort() {
  const std::string port = MVLocalizedString("RemoteManageServerPort");
  return port.empty() || port == "RemoteManageServerPort" ? std::string("443") : port;
}

// The account a profile's login details name.
inline std::string accountOf(const Value& details) {
  return details.contains("Username") ? details.stringFor("Username") : details.stringFor("TarselUsername");
}

// The computer's nickname among the account's computers.
inline std::string nicknameOf(const std::string& user, const MachineIdentity& machine) {
  std::string name = MVUtility::mpcName(user, machine);
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  return name;
}

}  // namespace tarsel::remote::remote_access_detail
