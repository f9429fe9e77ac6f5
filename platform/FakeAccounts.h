#pragma once
// FakeAccounts: a table of accounts for tests. Thread-safe.

#include <mutex>

#include "foundation/platform_api/Accounts.h"

namespace tarsel {

class FakeAccounts final : public Accounts {
 public:
  FakeAccounts() = default;
  explicit FakeAccounts(std::vector<AccountEntry> entries) : entries_(std::move(entries)) {}

  // Adds (or replaces by name) an account; an empty home means "no home folder".
  void add(AccountEntry entry);
  void add(const std::string& name, uid_t uid, const std::string& home);
  void remove(const std::string& name);

  std::optional<AccountEntry> byName(std::string_view name) const override;
  std::optional<AccountEntry> byUid(uid_t uid) const override;
  std::vector<AccountEntry> all() const override;

 private:
  mutable std::mutex mu_;
  std::vector<AccountEntry> entries_;  // guarded by mu_
};

}  // namespace tarsel
