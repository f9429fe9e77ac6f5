// The port of an engine's rerun after a passing connection failure, with the
// real backup managers and the stand-in engine (whose first backup run cannot
// connect and whose later ones work; virtual time: the 120 s retry wait
// passes at once). An rsync-protocol account's module listens on its own
// port only: the rerun goes there again and the backup ends well. A
// de-duplicating account's rerun goes to the storage server's plain port.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/managers/TarselRsyncBackupManager.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupManager.h"
#include "foundation/protocol/OperationTypes.h"
#include "tests/daemon/managers/DBFetchWorld.h"
#include "tests/daemon/managers/ManagersEndToEnd.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

using test::DBFetchWorld;
using test::ManagersWorld;

// The port option (second to last) and the destination (last) of every
// backup run, oldest first.
std::vector<std::pair<std::string, std::string>> backupRuns(const test::KovraWorld& kovra) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& run : kovra.invocations()) {
    if (run.value("mode", "") != "backup") continue;
    const auto options = test::optionsOf(run);
    if (options.size() < 2) {
      ADD_FAILURE() << run.dump();
      continue;
    }
    out.emplace_back(options[options.size() - 2], options.back());
  }
  return out;
}

TEST(EngineRerunPort, AnRsyncModuleBackupRerunsOnTheModulesPortAndEndsWell) {
  ManagersWorld w(3);
  w.user->setVexloServerIP("localhost");
  w.user->setLoggedUserName("alice");
  w.data->setOperationDetailedType(OnlineBackupOp);
  w.data->setDestinationForEngine("annasmac");
  w.kovra.addSourceFile("/sample/a.txt", "alpha after the outage");
  w.writeBackupSet({w.kovra.sourceRoot() + "/sample"});
  // No tunnel: the engine goes to the module's own port.
  w.writeTunnelPreferences(Value::makeDictionary({{"SKeyL", Value(false)}}));
  EnumerationManagerOptions options;
  options.enumerationSettings = EnumerationSettings{0, 0, 50, true};
  TarselRsyncBackupManager m(w.services(), options, test::realSpawner());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request(), "drop-first=1"));

  const auto runs = backupRuns(w.kovra);
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& [port, destination] : runs) {
    EXPECT_EQ(port, "--port=65368");
    EXPECT_EQ(destination, "alice@localhost::mervo/annasmac");
  }
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(ManagersWorld::contentOf(w.kovra.serverRoot() + "/alice/mervo/annasmac" + w.kovra.sourceRoot() +
                                     "/sample/a.txt"),
            "alpha after the outage");
}

TEST(EngineRerunPort, ADeDuplicatingBackupRerunsOnThePlainPort) {
  DBFetchWorld w(1);
  const auto paths = w.addFiles({{"/docs/one.txt", "one after the outage"}});
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request(), "drop-first=1"));

  const auto runs = backupRuns(w.kovra);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, "--port=443");
  EXPECT_EQ(runs[1].first, "--port=4437");
  EXPECT_EQ(runs[0].second, runs[1].second);
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(w.stored(paths[0]), "one after the outage");
}

}  // namespace
}  // namespace tarsel
