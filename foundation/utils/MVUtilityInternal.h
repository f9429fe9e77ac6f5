#pragma once
// Helpers shared by the MVUtility sources; not part of its interface.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/paths/PathComponent.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/values/Value.h"

namespace tarsel::mvutility_detail {

// The key's value with its "%@" placeholders filled in order. nullopt when the
// result is not an absolute path (the key table has no such key) or when an
// argument is missing.
std::optional<std::string> keyPath(std::string_view key, std::initializer_list<std::string_view> args = {});

// The home folder of the console user (the one the system configuration
// reports, else the last console login), as Accounts knows it.
std::optional<std::string> consoleUserHome(const ConsoleUser& console, const Accounts& accounts);

// A property list file, or nullopt when it is missing or not a plist.
std::optional<Value> readPlist(const std::string& path);

// Gives a file the account's owner and group (errors ignored).
void giveTo(const std::string& path, const std::optional<AccountEntry>& owner);

std::string trimmed(std::string_view text);

}  // namespace tarsel::mvutility_detail
