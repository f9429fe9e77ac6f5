/*
 * Keeps accounts in a vector under one mutex and hands out copies, so a result stays valid after
 * later changes. Lookups scan in insertion order and return the first match.
 */
#include "platform/FakeAccounts.h"

#include <algorithm>

namespace tarsel {

void FakeAccounts::add(AccountEntry entry) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the name is unique: a replaced account moves to the end, and two names may share a uid.
  std::erase_if(entries_, [&](const AccountEntry& e) { return e.name == entry.name; });
  entries_.push_back(std::move(entry));
}

void FakeAccounts::add(const std::string& name, uid_t uid, const std::string& home) {
  AccountEntry e;
  e.name = name;
  e.uid = uid;
  e.gid = uid;
  e.home = home;
  e.shell = "/bin/sh";
  // The other overload takes mu_, so it must not be held here; std::mutex is not recursive.
  add(std::move(e));
}

void FakeAccounts::remove(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(entries_, [&](const AccountEntry& e) { return e.name == name; });
}

std::optional<AccountEntry> FakeAccounts::byName(std::string_view name) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& e : entries_)
    if (e.name == name) return e;
  return std::nullopt;
}

std::optional<AccountEntry> FakeAccounts::byUid(uid_t uid) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& e : entries_)
    if (e.uid == uid) return e;
  return std::nullopt;
}

std::vector<AccountEntry> FakeAccounts::all() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_;
}

}  // namespace tarsel
