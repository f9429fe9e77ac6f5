#pragma once
// AccountSettingsFiles: how the daemon reads the settings a monitor keeps for
// one account in its user's state folder (foundation/keys/UserStateFolder.h):
// continuous protection ("CDPFilePath"), cut-off and notification switches
// ("NotificationDetailsRootFilePath"). The key's value names the local user
// first and the account second.
//
// The readers know only the account. The file is read from the folder of the
// one local user the account is bound to by a confirmed sign-in
// (ProfileAccounts), and only when that folder is a real folder owned by that
// user's uid: the folder is opened as UserStateFolder::openFolder opens it and
// the file relative to it without following a link, as a regular file, at
// most kMaxBytes. Another user writing a file of the same name in his own
// folder, or anywhere else, is never read. With no bound user, several, root,
// or a file that fails a check, there are no settings (the callers' "off").
//
// Stateless; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/platform_api/Accounts.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel::AccountSettingsFiles {

inline constexpr std::size_t kMaxBytes = 256u << 10;

// The dictionary of `account`'s settings file under `key`, read from the
// state folder of the account's bound local user as recorded at
// `recordPath` (ProfileAccounts' record; its default place when empty).
// Fails with the reason (a missing file is ENOENT).
Result<Value> read(const Accounts& accounts, std::string_view key, const std::string& account,
                   const std::string& recordPath = "");

// The same file of an account read from the state folder of `localUser`,
// who is known to hold the account (the profile a remote client serves);
// the folder and file pass the same checks.
Result<Value> readOfUser(const AccountEntry& localUser, std::string_view key, const std::string& account);

// read() as an optional: a reason other than a missing file goes to the
// daemon's trace.
std::optional<Value> readDictionary(const Accounts& accounts, std::string_view key, const std::string& account,
                                    const std::string& recordPath = "");

}  // namespace tarsel::AccountSettingsFiles
