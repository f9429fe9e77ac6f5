// The user registry and the searches' databases are required of the layers
// that use them: made without them, a class refuses at once instead of
// reaching a process-wide registry.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "daemon/database/search/SearchController.h"
#include "daemon/database/search/TarselRestoreSearchController.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/enumeration/steering/ServerIndexSync.h"
#include "daemon/managers/ThumbnailOperationManager.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/TarselUserData.h"

namespace tarsel {
namespace {

TEST(RequiredServices, AClassMadeWithoutItsRegistryOrDatabasesIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"DedupFileEnumeration", [] { DedupFileEnumeration e(DedupFileEnumeration::Services{}); }},
      {"ServerIndexSync", [] { ServerIndexSync s(ServerIndexSync::Services{}); }},
      {"ThumbnailOperationManager",
       [] { ThumbnailOperationManager m(ClientUser{}, ThumbnailOperationManager::Services{}); }},
      {"TarselRestoreSearchController",
       [] { TarselRestoreSearchController c(TarselUserData{}, RestoreSearchServices{}); }},
      {"SearchController", [] { SearchController c(ClientUser{}, SearchControllerServices{}); }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.make(), std::invalid_argument) << c.what;
}

}  // namespace
}  // namespace tarsel
