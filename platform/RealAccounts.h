#pragma once
// RealAccounts: the machine's user accounts.
//
// Under the real root ("/") it asks the system's account database (getpwnam_r,
// getpwuid_r, getpwent_r, so NSS sources count too). Under a sandbox root it
// reads $TARSEL_ROOT/etc/passwd (the /etc/passwd format) and returns every home
// folder resolved under the root. The root is read at every call, so a test
// that switches TARSEL_ROOT sees the new one. Thread-safe.

#include "foundation/platform_api/Accounts.h"

namespace tarsel {

class RealAccounts final : public Accounts {
 public:
  std::optional<AccountEntry> byName(std::string_view name) const override;
  std::optional<AccountEntry> byUid(uid_t uid) const override;
  std::vector<AccountEntry> all() const override;
};

// Parses /etc/passwd text; malformed lines are skipped. Homes are returned as
// written (callers resolve them under the root).
std::vector<AccountEntry> parsePasswdText(std::string_view text);

}  // namespace tarsel
