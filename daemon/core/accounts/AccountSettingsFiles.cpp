/*
 * Finds the settings file of an account and parses it into a dictionary. read goes from the
 * account to its one bound local user and hands over to readOfUser, which opens that user's state
 * folder first and then the file relative to it. Failures carry an errno value, and readDictionary
 * uses it to choose between silence and a trace line.
 */
#include "daemon/core/accounts/AccountSettingsFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "daemon/core/accounts/ProfileAccounts.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/values/Plist.h"

namespace tarsel::AccountSettingsFiles {

namespace {

Result<std::string> readRelative(int folder, const std::string& name) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // With O_NOFOLLOW, ELOOP is what a link as the last component yields, so it gets a message of
    // its own.
    if (errno == ELOOP) return Status::error(name + ": a link", ELOOP);
    return Status::fromErrno("open " + name);
  }
  return readOpenedUntrustedFile(fd.get(), name, kMaxBytes);
}

}  // namespace

Result<Value> read(const Accounts& accounts, std::string_view key, const std::string& account,
                   const std::string& recordPath) {
  if (!UserFiles::isNameComponent(account)) return Status::error("not a plain account name", EINVAL);
  const ProfileAccounts record(recordPath.empty() ? ProfileAccounts::defaultPath() : recordPath);
  const std::vector<std::string> users = record.profilesOf(account);
  // No binding is reported as ENOENT, like a missing file, so readDictionary stays silent about
  // it. Several bindings give EINVAL, since choosing one could return another user's settings.
  if (users.empty()) return Status::error(account + " is bound to no local user", ENOENT);
  if (users.size() > 1) return Status::error(account + " is bound to several local users", EINVAL);
  const auto entry = accounts.byName(users.front());
  if (!entry || entry->uid == 0) return Status::error(account + " is not bound to a known user's profile", EINVAL);
  return readOfUser(*entry, key, account);
}

Result<Value> readOfUser(const AccountEntry& localUser, std::string_view key, const std::string& account) {
  if (!UserFiles::isNameComponent(account)) return Status::error("not a plain account name", EINVAL);
  if (localUser.uid == 0) return Status::error(account + ": no settings of root's", EINVAL);
  const std::string& user = localUser.name;
  const std::string path = UserStateFolder::keyPath(key, user, {account});
  const std::string folderPath = UserStateFolder::path(user);
  // The file must lie directly in the state folder. With folder "/s/ann" the search starts at
  // index 7: "/s/ann/a.plist" has no further slash and leaves "a.plist", while "/s/ann/x/a.plist"
  // is refused.
  if (path.empty() || path.find('/', folderPath.size() + 1) != std::string::npos)
    return Status::error(std::string(key) + " is no file of a user's state folder", EINVAL);
  auto folder = UserStateFolder::openFolder(user, localUser.uid);
  if (!folder) return folder.status();
  auto bytes = readRelative(folder->get(), path.substr(folderPath.size() + 1));
  // The path is added to the message, but the error number is kept, because readDictionary must
  // still recognise ENOENT.
  if (!bytes) return Status::error(path + ": " + bytes.status().message(), bytes.status().errorNumber());
  auto value = parsePlist(*bytes);
  if (!value) return Status::error(path + ": " + value.status().message(), EINVAL);
  if (!value->isDictionary()) return Status::error(path + ": not a dictionary", EINVAL);
  return value;
}

std::optional<Value> readDictionary(const Accounts& accounts, std::string_view key, const std::string& account,
                                    const std::string& recordPath) {
  auto value = read(accounts, key, account, recordPath);
  if (value) return std::move(value).value();
  if (value.status().errorNumber() != ENOENT)
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "Settings of " + account + " (" + std::string(key) + ") not read: " + value.status().message(), true);
  return std::nullopt;
}

}  // namespace tarsel::AccountSettingsFiles
