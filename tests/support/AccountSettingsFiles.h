#pragma once
// Settings a monitor keeps for an account (continuous protection, cut-off and
// notification switches), placed where the daemon takes them from: the
// state folder of the local user, made and given to that user, with the
// account bound to that user in the daemon's record of confirmed sign-ins.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/values/Plist.h"

namespace tarsel::test {

// Records `account` as bound to the local user `user` by a confirmed sign-in
// (the other entries of the record stay).
inline bool bindAccountToUser(const std::string& account, const std::string& user) {
  const std::string record = MVLocalizedString("ApplicationRootFolderPath") + "/ProfileAccounts.plist";
  auto existing = readPlistFile(record);
  Value all = existing && existing->isDictionary() ? *existing : Value::makeDictionary();
  all.set(user, Value::makeDictionary(
                    {{"account", Value(account)}, {"credential", Value("d")}, {"confirmed", Value(true)}}));
  return writePlistFile(record, all, PlistFormat::Xml, 0600).isOk();
}

// Writes `bytes` as the settings file under `key` of `account` in the state
// folder of `user` (uid), binding the account to the user; the file's path,
// or "" when any step failed.
inline std::string writeAccountSettings(std::string_view key, const std::string& user, uid_t uid,
                                        const std::string& account, std::string_view bytes) {
  if (!UserStateFolder::ensure(user, uid, uid).isOk() || !bindAccountToUser(account, user)) return "";
  const std::string path = UserStateFolder::keyPath(key, user, {account});
  if (path.empty() || !UserStateFolder::writeAsFolderOwner(path, bytes).isOk()) return "";
  return path;
}

}  // namespace tarsel::test
