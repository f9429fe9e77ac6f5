/*
 * Lets a test state accounts and the console user as plain public data that it may change between
 * calls. Lookups scan the entries in the order they were added and return copies, so a result
 * stays valid when the table grows.
 */
#pragma once
// Small table-driven stand-ins for the account and console-user seams.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"

namespace tarsel::test {

class TableAccounts final : public Accounts {
 public:
  std::vector<AccountEntry> entries;

  // The group id is set equal to the user id. Duplicates are not refused; a lookup then finds the
  // one added first.
  void add(const std::string& name, uid_t uid, const std::string& home) {
    AccountEntry e;
    e.name = name;
    e.uid = uid;
    e.gid = uid;
    e.home = home;
    entries.push_back(e);
  }
  std::optional<AccountEntry> byName(std::string_view name) const override {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const AccountEntry& e) { return e.name == name; });
    if (it == entries.end()) return std::nullopt;
    return *it;
  }
  std::optional<AccountEntry> byUid(uid_t uid) const override {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const AccountEntry& e) { return e.uid == uid; });
    if (it == entries.end()) return std::nullopt;
    return *it;
  }
  std::vector<AccountEntry> all() const override { return entries; }
};

class FixedConsoleUser final : public ConsoleUser {
 public:
  // While this is unset, the lookup reports no console user.
  std::optional<std::string> user;
  std::optional<std::string> currentConsoleUser() const override { return user; }
};

}  // namespace tarsel::test
