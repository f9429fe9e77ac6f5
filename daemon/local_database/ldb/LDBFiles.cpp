/*
 * Builds paths from templates in the key table by filling in an account name or a Mac user's home
 * folder. Names are checked before they enter a path, and a rejected name or an unknown home gives
 * an empty string, which the methods built on top pass along unchanged.
 */
#include "daemon/local_database/ldb/LDBFiles.h"

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/local/LocalFolders.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

bool LDBFiles::isName(const std::string& name) { return UserFiles::isNameComponent(name); }

std::string LDBFiles::fill(const std::string& key, const std::string& user) const {
  if (!isName(user)) return "";
  return standardizePath(fillPlaceholders(s_.key(key), {user}));
}

std::string LDBFiles::ldbFolder(const std::string& user) const {
  const std::string f = fill("LDBFolder", user);
  return f.empty() ? f : ldbfolders::withSlash(f);
}

std::string LDBFiles::masterDatabase(const std::string& user) const {
  // An empty folder must stay empty: adding the file name to it would give a relative path such as
  // "u1.mv". With the folder "/x/" and the account "u1" the result is "/x/u1.mv".
  const std::string f = ldbFolder(user);
  return f.empty() ? f : f + user + ".mv";
}

std::string LDBFiles::mergeFolder(const std::string& user) const {
  // Checked here because this path does not go through fill: the account name is appended to the
  // folder rather than put into a placeholder.
  if (!isName(user)) return "";
  return ldbfolders::withSlash(standardizePath(s_.key("LDBMergeFolderPath"))) + user + "/";
}

std::string LDBFiles::quotaMergeFolder(const std::string& user) const {
  const std::string f = fill("LDBTempFolderPath", user);
  return f.empty() ? f : ldbfolders::withSlash(f);
}

std::string LDBFiles::detailPlist(const std::string& user) const { return fill("LDBDetailsFilePath", user); }
std::string LDBFiles::userDetails(const std::string& user) const { return fill("UserDetailsPath", user); }
std::string LDBFiles::vexloMark(const std::string& user) const { return fill("VexloUserDetails", user); }
std::string LDBFiles::queueFile() const { return standardizePath(s_.key("BGFilePath")); }
std::string LDBFiles::multiplePCState() const { return standardizePath(s_.key("MultiplePCStateFilePath")); }
std::string LDBFiles::cancelFile() const { return standardizePath(s_.key("RSyncCancelFilePath")); }
std::string LDBFiles::rootFolder() const { return standardizePath(s_.key("ApplicationRootFolderPath")); }

std::string LDBFiles::homeOf(const std::string& macUser) const {
  // Without an accounts service no home can be found, which reads the same as an unknown user.
  if (!isName(macUser) || !s_.accounts) return "";
  return s_.accounts->homeOf(macUser).value_or("");
}

std::string LDBFiles::lastLoginDetails(const std::string& macUser) const {
  const std::string home = homeOf(macUser);
  return home.empty() ? home : fillPlaceholders(s_.key("LastUserLoginDetailsFilePath"), {home});
}

std::string LDBFiles::applicationUserDefault(const std::string& macUser) const {
  const std::string home = homeOf(macUser);
  return home.empty() ? home : fillPlaceholders(s_.key("ApplicationUserDefault"), {home});
}

std::string LDBFiles::destinationFile(const std::string& key, const std::string& macUser,
                                      const std::string& user) const {
  const std::string home = homeOf(macUser);
  if (home.empty() || !isName(user)) return "";
  // The order of the values matters: the home folder fills the first placeholder and the account
  // the second.
  return fillPlaceholders(s_.key(key), {home, user});
}

}  // namespace tarsel
