#pragma once
// RealConsoleUser: who is logged in at the machine's console.
//
// Under the real root: logind first (the active session of "seat0", its uid
// turned into a name through Accounts); then the login records (utmp): the
// newest USER_PROCESS record on a local display (a line or host beginning with
// ":") or on the console terminals "console" and "tty7". Under a sandbox root
// only $TARSEL_ROOT/run/tarsel/console-user counts: its first line, trimmed.
// Thread-safe; the Accounts seam must outlive the object.

#include <string>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"

namespace tarsel {

class RealConsoleUser final : public ConsoleUser {
 public:
  explicit RealConsoleUser(const Accounts& accounts, std::string utmpPath = "/var/run/utmp");
  std::optional<std::string> currentConsoleUser() const override;

 private:
  const Accounts& accounts_;
  std::string utmpPath_;
};

// The console user named by a utmp file (see above); nullopt when none.
std::optional<std::string> consoleUserFromUtmp(const std::string& utmpPath);
// The console user named by $TARSEL_ROOT/run/tarsel/console-user; nullopt when
// the file is missing or empty.
std::optional<std::string> consoleUserFromSandboxFile();

}  // namespace tarsel
