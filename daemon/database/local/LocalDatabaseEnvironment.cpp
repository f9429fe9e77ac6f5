/*
 * Builds the daemon's set of environment functions by wrapping the user registry, MVUtility and
 * the key table in lambdas. Nothing is looked up while building; the work happens when a member is
 * called.
 */
#include "daemon/database/local/LocalDatabaseEnvironment.h"

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"
#include "platform/mounts/RealMountTable.h"

namespace tarsel {

LocalDatabaseEnvironment LocalDatabaseEnvironment::standard() {
  LocalDatabaseEnvironment env;
  env.isDedupServerForUserName = [](const std::string& user) {
    return UserDS::userDsObject().isDedupServerForUserName(user);
  };
  env.isFATFileSystem = [](const std::string& path) {
    // Built once, on the first call, and then shared by every environment made here; C++ makes
    // that first construction thread-safe.
    static const RealMountTable mounts;
    return MVUtility::isFATFileSystem(path, mounts);
  };
  env.isWifiDiskForUser = [](const std::string& user) {
    static const RealAccounts accounts;
    // Declared after accounts because it is constructed from it; statics are destroyed in reverse
    // order, so accounts outlasts it.
    static const RealConsoleUser console(accounts);
    return MVUtility::isWifiDiskForUser(user, console, accounts);
  };
  env.keyLookup = [](std::string_view key) { return MVLocalizedString(key); };
  return env;
}

}  // namespace tarsel
