#pragma once
// The daemon's numbered catalog of application files (codes 0-117).
//
// A code names a key of the key table and how its value is filled: with the home
// folder of the user at the console (looked up again at every call, so the answers
// follow the console user) and with the account user name the daemon works for
// (`gTarselUserName`). The daemon controller owns one instance and forwards its
// `pathForApplicationFile` to it.
//
// Thread safety: every member may be called from any thread. The services passed
// in must outlive the object.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/LoginHistoryService.h"

namespace tarsel {

class TarselDaemonFilePaths {
 public:
  static constexpr std::int32_t kHighestCode = 117;

  // `loginHistory` names the user when the console has none (the fallback of
  // the console-user lookup); null: no fallback.
  TarselDaemonFilePaths(const ConsoleUser& consoleUser, const Accounts& accounts,
                        const LoginHistoryService* loginHistory = nullptr);

  // The path of a code; the empty string for a code without entry, a code
  // outside 0-117 (negative codes included), and when the code needs the
  // console user's home folder but no user with a home folder can be found.
  std::string pathForApplicationFile(std::int32_t code) const;
  // Code 1 only: "ApplicationUserDefault" filled with the home folder of the given
  // user (not standardized). nullopt for every other code and for a user the
  // system knows no home folder for.
  std::optional<std::string> pathForApplicationFile(std::int32_t code, const std::string& consoleUser) const;

  // The value of "ApplicationName".
  std::string applicationName() const;
  bool isTarselApplication() const { return true; }

  // The account user name the daemon works for (`gTarselUserName`).
  std::string gTarselUserName() const;
  void setGTarselUserName(std::string name);

  // The home folder of the console user as the H form uses it (the console user
  // when the system knows a home for them, else the login-history user).
  std::optional<std::string> consoleUserHome() const;

 private:
  const ConsoleUser& consoleUser_;
  const Accounts& accounts_;
  const LoginHistoryService* loginHistory_;
  mutable std::mutex mu_;
  std::string tarselUserName_;  // guarded by mu_
};

}  // namespace tarsel
