#pragma once
// LocalDatabaseEnvironment: the seams of the local file database classes:
// the clock of their pauses, the account kind from the user registry, the
// file-system kind of a drive, whether a user's destination is the Wi-Fi
// storage device, and the key table. standard() gives the daemon's own; tests
// fill the members they need (a member left empty answers false / the key).
//
// The functions must be safe from any thread; the clock must outlive every
// object made with it.

#include <functional>
#include <string>
#include <string_view>

#include "foundation/runtime/Clock.h"

namespace tarsel {

struct LocalDatabaseEnvironment {
  Clock* clock = &Clock::system();
  // UserDS::isDedupServerForUserName.
  std::function<bool(const std::string& user)> isDedupServerForUserName;
  // MVUtility::isFATFileSystem on the machine's mounts.
  std::function<bool(const std::string& path)> isFATFileSystem;
  // MVUtility::isWifiDiskForUser.
  std::function<bool(const std::string& user)> isWifiDiskForUser;
  // MVLocalizedString.
  std::function<std::string(std::string_view key)> keyLookup;

  // The daemon's seams: the process-wide registry, the real mounts, console
  // user and accounts, the shipped key table and the system clock.
  static LocalDatabaseEnvironment standard();

  bool dedupFor(const std::string& user) const { return isDedupServerForUserName && isDedupServerForUserName(user); }
  bool fat(const std::string& path) const { return isFATFileSystem && isFATFileSystem(path); }
  bool wifi(const std::string& user) const { return isWifiDiskForUser && isWifiDiskForUser(user); }
  std::string key(std::string_view k) const { return keyLookup ? keyLookup(k) : std::string(k); }
};

}  // namespace tarsel
