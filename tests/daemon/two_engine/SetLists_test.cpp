// The two-engine manager's set writers: restore batches (alternating, the
// relative header, the marker of individually chosen files) and database
// records (in-sync records counted and listed nowhere, checksum lines).

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/database/dedup/DedupBatchRecords.h"
#include "daemon/managers/db_fetch/DedupListLines.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

using Engine = VexloOperationManager::Engine;

using test::fileText;

TEST(TwoEngineSetLists, RestoreBatchesAlternateAndCarryTheirHeaderOrMarker) {
  const std::string marker = VexloOperationManager::kRootMarker;
  struct Case {
    const char* name;
    bool local;
    bool mirror;
    std::vector<std::string> set;
    std::string first, second;  // File_0, File_1 ("" when not written)
  };
  const std::vector<Case> cases = {
      {"online, relative to the folder", false, false, {"/Users/a/Docs/x.txt", "/Users/a/Docs/sub/y.txt"},
       "/Users/a/\nDocs//x.txt", "/Users/a/\nDocs//sub/y.txt"},
      {"local: the local header", true, false, {"/Users/a/Docs/x.txt"}, "//\n/Users/a/Docs/x.txt", ""},
      {"to the files' own paths: no header", false, true, {"/a", "/b", "/c"}, "/a\n/c", "/b"},
      {"chosen files: the marker heads each batch, no header",
       false,
       false,
       {marker, "/u/one", "/u/two", "/u/three"},
       marker + "\n/u/one\n/u/three",
       marker + "\n/u/two"},
  };
  for (const auto& c : cases) {
    test::TwoEngineWorld w;
    auto m = w.backupManager(true);
    m->setMIsLocalRestore(c.local);
    m->setShouldRestoreMirrorPath(c.mirror);
    m->setFolderForRelativeRestoreWrite("/Users/a/Docs");
    // Cancelled first: the batches are written, no engine starts on them.
    m->CancelRestoreProcess();
    m->writeRestoreSetToOperationFiles(c.set, false);
    const std::string base = m->batchFileBase(false);
    EXPECT_EQ(fileText(base + "_0"), c.first) << c.name;
    EXPECT_EQ(std::filesystem::exists(base + "_1"), !c.second.empty()) << c.name;
    if (!c.second.empty()) {
      EXPECT_EQ(fileText(base + "_1"), c.second) << c.name;
    }
  }
}

TEST(TwoEngineSetLists, ARestoreBatchHoldsAtMostBEntries) {
  test::TwoEngineWorld w;
  auto m = w.backupManager(true);
  m->setShouldRestoreMirrorPath(true);
  m->setBatchSize(2);
  m->CancelRestoreProcess();
  m->writeRestoreSetToOperationFiles({"/1", "/2", "/3", "/4", "/5"}, false);
  const std::string base = m->batchFileBase(false);
  // Entry by entry over the two engines; a list goes out at two.
  EXPECT_EQ(fileText(base + "_0"), "/1\n/3");
  EXPECT_EQ(fileText(base + "_1"), "/2\n/4");
  EXPECT_EQ(fileText(base + "_2"), "/5");
  EXPECT_EQ(m->batchFilesWritten(false), 3);
}

TEST(TwoEngineSetLists, DatabaseRecordsOfADeDuplicatedAccount) {
  test::TwoEngineWorld w(1);
  test::KovraWorld kovra{w.root.at("world")};
  // Key files, the engine's world open to the profile's user, the status
  // file that does not send the run to the checksum flow.
  w.readyForWalkedRuns(kovra);
  auto services = w.services();
  services.engineEnvironment = kovra.environment();
  VexloOperationManager m(services, w.controller);
  m.setUserType(1);
  m.setApplicationSupportFolder(w.accountFolder());
  m.setDestinationPath("/Mac1");
  m.setForOB(true);
  m.createTempFilePaths();
  m.setExecutorPath(test::kovraPath());
  m.setFileFolderSetForOperation({kovra.sourceRoot() + "/db"});
  // The account's server root; the flow below hands the manager the records
  // instead of a walk.
  constexpr std::int32_t kCodeDeviceInfo = 117;
  const std::string device = w.files.pathForApplicationFile(kCodeDeviceInfo);
  std::filesystem::create_directories(std::filesystem::path(device).parent_path());
  (void)writePlistFile(device, Value::makeDictionary({{"server_root", "Studio"}, {"device_id", "D1"}}));

  const std::string one = kovra.addSourceFile("/db/one.txt", "one");
  const std::string two = kovra.addSourceFile("/db/two.txt", "two");
  const std::string three = kovra.addSourceFile("/db/three.txt", "three");
  const std::string src = kovra.sourceRoot();
  MasterRecord inSync{std::string(VexloOperationManager::kRootMarker) + src + one, "01-02-2024 10:00:00", 3, "c1",
                      "1", "2", "3", 0};
  MasterRecord withSum{src + two, "01-02-2024 10:00:00", 3, "c2", "11", "22", "33", 1};
  MasterRecord plain{src + three, "", 5, "", "", "", "", 2};
  // The writer runs off the manager's queue, as a database flow does; each
  // engine start paces it by a second of the clock.
  std::jthread writer;  // joined before the manager goes
  VexloOperationManager::Flows flows;
  flows.enumeration = [&](VexloOperationManager& manager) {
    writer = std::jthread([&manager, records = std::vector<MasterRecord>{inSync, withSum, plain}] {
      manager.writeBackupSetToOperationFiles(records);
    });
  };
  m.setFlows(flows);
  m.startBackup();
  // The records are the whole set: the engines' ends end the run once.
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return w.controller.outcomes() > 0 && w.controller.inFlight() == 0; }));
  writer.join();
  EXPECT_EQ(kovra.invocationCount(), 2u);
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);

  std::vector<std::string> listed;
  for (const auto& run : kovra.invocations())
    for (const auto& entry : run.value("list", nlohmann::json::array())) listed.push_back(entry.get<std::string>());
  std::sort(listed.begin(), listed.end());
  MasterRecord expected = withSum;
  EXPECT_EQ(listed, (std::vector<std::string>{src + three, dedup_lines::uploadLine(expected)}));
  EXPECT_NE(listed[1].find(":c2$"), std::string::npos);
  // The record already on the server: counted, in the sync list, in no batch.
  EXPECT_EQ(m.incSuccessFileCount(), 1);
  EXPECT_TRUE(m.containsFileInSyncList(src + one));
  EXPECT_FALSE(m.containsFileInSyncList(src + two));
  EXPECT_EQ(m.batchFilesWritten(false), 2);
}

TEST(TwoEngineSetLists, ThePreparingItemEscapesItsValuesAndEndsWithTheWalk) {
  test::TwoEngineWorld w;
  auto m = w.backupManager();
  m->interactivePreparingList({"Backup", "1", "mac", "an\"<na"});
  const std::string item =
      "<item desc=\"MSG_PREP_FILE_LIST\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" "
      "trfrate=\"\" totpers=\"\" telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"Backup\" "
      "username=\"an&quot;&lt;na\" prgtype=\"1\" />";
  EXPECT_EQ(w.channel->items, std::vector<std::string>{item});
  // The walk ends with nothing found: one success, the stop item in place of
  // what was pending, and no preparing item after it.
  m->runTimer();
  m->didEndCalculation();
  m->interactivePreparingList({"Backup", "1", "mac", "anna"});
  EXPECT_FALSE(m->isPreparingListTimerRunning());
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  ASSERT_EQ(w.channel->items.size(), 1u);
  EXPECT_NE(w.channel->items[0].find("desc=\"?stop\""), std::string::npos);
  EXPECT_NE(w.channel->items[0].find("username=\"Anna\""), std::string::npos);
}

}  // namespace
}  // namespace tarsel
