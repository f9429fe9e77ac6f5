#pragma once
// AccountRules: the daemon's rules over a signed-in account's files, owned by
// the daemon controller.
//  - validateUser: whether an account takes part in administrator
//    (parent-account) management;
//  - isDefaultKeySetForUser: whether it uses the default encryption key;
//  - isBusinessUser: its plan (business, personal, or not known);
//  - writeUserHomePath: the small file that records the console user's home.
//
// Thread safety: the static rules may be called from any thread; the plan
// flags are atomic; writeUserHomePath writes atomically.

#include <atomic>
#include <optional>
#include <string>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class AccountRules {
 public:
  // `applicationRootFolder`: the folder of key "ApplicationRootFolderPath".
  explicit AccountRules(std::string applicationRootFolder);

  // YES when the account (normally a profile's last-login details) takes part
  // in administrator management; no dictionary at all answers YES. Callers
  // take the administrator's name from "ParentAccount", else the account's.
  static bool validateUser(const std::optional<Value>& details);
  // YES when the default-key register of the account holds "DEFAULT" under
  // the account's name; NO when the register is missing.
  static bool isDefaultKeySetForUser(const std::string& user);

  enum class Plan { Business, Personal, Unknown };
  // Business when the plan file says "Business" or the account-type file
  // "true"; else Personal when the plan file says "Personal"; else Unknown.
  static Plan planOfUser(const std::string& user);
  // Applies planOfUser to the two flags, clearing both first.
  void isBusinessUser(const std::string& user);
  bool mIsBusinessUser() const { return isBusiness_.load(); }
  bool mIsPersonalUser() const { return isPersonal_.load(); }

  // Records the console user's home folder in "userhomePath.txt" of the
  // application root folder (UTF-8, atomically, mode 0644). Nothing in the
  // system reads it back; a write error is returned for the trace only.
  Status writeUserHomePath(const std::string& homePath) const;
  std::string userHomeFilePath() const;

 private:
  const std::string root_;
  std::atomic<bool> isBusiness_{false};
  std::atomic<bool> isPersonal_{false};
};

}  // namespace tarsel
