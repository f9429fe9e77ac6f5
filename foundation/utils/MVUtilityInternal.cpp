/*
 * Supplies the small helpers that the MVUtility sources lean on: turning a key into an absolute
 * path, finding the console user's home, reading a plist, handing a file to an account and
 * trimming text. None of them keeps state. Failure comes back as nullopt or is dropped, so a
 * caller has no error value to inspect.
 */
#include "foundation/utils/MVUtilityInternal.h"

#include <fcntl.h>
#include <unistd.h>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel::mvutility_detail {

std::optional<std::string> keyPath(std::string_view key, std::initializer_list<std::string_view> args) {
  const std::string tmpl = MVLocalizedString(key);
  // Too few arguments would leave a raw placeholder in the path; spare arguments are accepted.
  if (countPlaceholders(tmpl) > args.size()) return std::nullopt;
  std::string out = fillPlaceholders(tmpl, args);
  if (out.empty() || out.front() != '/') return std::nullopt;
  return out;
}

std::optional<std::string> consoleUserHome(const ConsoleUser& console, const Accounts& accounts) {
  const std::string user = MVUtility::getConsoleUserName(console, accounts);
  if (user.empty()) return std::nullopt;
  return accounts.homeOf(user);
}

std::optional<Value> readPlist(const std::string& path) {
  auto v = readPlistFile(path);
  if (!v) return std::nullopt;
  return std::move(v).value();
}

void giveTo(const std::string& path, const std::optional<AccountEntry>& owner) {
  if (!owner) return;
  if (::geteuid() != 0) return;  // only the superuser can give files away
  // AT_SYMLINK_NOFOLLOW changes the owner of a link itself, not of the file it points to.
  [[maybe_unused]] const int rc = ::fchownat(AT_FDCWD, path.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW);
}

std::string trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  // Text of nothing but white space ends with b == e and gives an empty string.
  return std::string(text.substr(b, e - b));
}

}  // namespace tarsel::mvutility_detail
