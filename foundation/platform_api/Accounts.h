#pragma once
// Accounts: the machine's user accounts and their home folders.
// The real implementation (platform/) reads the system's account database, or
// $TARSEL_ROOT/etc/passwd under a sandbox root, where homes come back resolved
// under the root. Every implementation is safe to call from any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

struct AccountEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
  std::string home;  // absolute, already under the system root
  std::string shell;
};

class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual std::optional<AccountEntry> byName(std::string_view name) const = 0;
  virtual std::optional<AccountEntry> byUid(uid_t uid) const = 0;
  virtual std::vector<AccountEntry> all() const = 0;
  // Home folder of a user name, or nullopt when the system knows none.
  std::optional<std::string> homeOf(std::string_view name) const {
    auto e = byName(name);
    if (!e || e->home.empty()) return std::nullopt;
    return e->home;
  }
};

}  // namespace tarsel
