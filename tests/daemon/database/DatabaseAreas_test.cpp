// The area façades of a backup database: made from one controller, they work
// on its files, keep it alive while any of them is held, and obey its stop
// flags (they have none of their own).

#include <atomic>
#include <chrono>
#include <memory>

#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "tests/daemon/database/DatabaseTestSupport.h"

namespace tarsel::test {
namespace {

using DatabaseAreas = DatabaseFixture;
using Rows = std::vector<std::string>;

TEST_F(DatabaseAreas, TheAreasOfOneControllerShareItsFilesAndKeepItAliveUntilTheLastGoes) {
  EXPECT_FALSE(BackupDatabaseAreas::of(nullptr));
  EXPECT_EQ(CleanupAccess::of(nullptr), nullptr);

  auto c = start(2);
  const std::string cleanupPath = c->cleanupDBPath();
  std::weak_ptr<DataBaseController> owner = c;
  BackupDatabaseAreas areas = BackupDatabaseAreas::of(c);
  ASSERT_TRUE(areas);
  c.reset();
  ASSERT_FALSE(owner.expired());

  ASSERT_TRUE(areas.files->addFilestoDBWithFilePathDetails({record("/s/a.txt"), record("/s/b.txt")}, "anna",
                                                           "Online"));
  EXPECT_EQ(areas.counts->getTotalFileCountForProfile("anna", "Online"), 2);
  // Marked backed up through one façade: counted by another, and in the
  // cleanup table the cleanup façade reads.
  ASSERT_TRUE(areas.status->updateStatusinDBForFilePaths({"/s/a.txt"}, "anna", "Online", false));
  EXPECT_EQ(areas.counts->getSyncCountForProfile("anna", "Online"), 1);
  EXPECT_EQ(rows(cleanupPath, "SELECT mvfolder.NAME || mvfile_cleanup.NAME FROM mvfile_cleanup JOIN mvfolder "
                              "USING (DIRID)"),
            (Rows{"'/s/''a.txt'"}));

  auto counts = areas.counts;
  areas = {};
  EXPECT_FALSE(owner.expired());  // one façade still holds it
  counts.reset();
  EXPECT_TRUE(owner.expired());
}

TEST_F(DatabaseAreas, AStoppedControllerRefusesTheQueuedWorkOfItsFacades) {
  auto c = start(2);
  BackupDatabaseAreas areas = BackupDatabaseAreas::of(c);
  ASSERT_TRUE(areas.files->addFilestoDBWithFilePathDetails({record("/s/a.txt")}, "anna", "Online"));

  c->setShouldStopDBOperation(true);
  EXPECT_FALSE(areas.files->addFilestoDBWithFilePathDetails({record("/s/b.txt")}, "anna", "Online"));
  EXPECT_FALSE(areas.files->deleteRecordswithFilePaths({"/s/a.txt"}, "anna", "Online"));
  EXPECT_FALSE(areas.journal->resetCDPConsideredState("anna", "Online"));
  c->setShouldStopCleanupDBOperation(true);
  EXPECT_TRUE(areas.cleanup->stopped());
  std::atomic<int> ran{0};
  auto drainCleanupQueue = [&] {
    c->cleanupBackgroundQueue().addOperation([] {})->waitUntilDone(clock_, std::chrono::seconds(2));
  };
  areas.cleanup->queueUnlessStopped([&](CleanupAccess&) { ++ran; });
  drainCleanupQueue();
  EXPECT_EQ(ran.load(), 0);

  c->setShouldStopDBOperation(false);
  c->setShouldStopCleanupDBOperation(false);
  EXPECT_FALSE(areas.cleanup->stopped());
  areas.cleanup->queueUnlessStopped([&](CleanupAccess& area) {
    if (area.profileName() == "anna") ++ran;
  });
  drainCleanupQueue();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(areas.journal->resetCDPConsideredState("anna", "Online"));
  EXPECT_EQ(areas.counts->getTotalFileCountForProfile("anna", "Online"), 1);
}

}  // namespace
}  // namespace tarsel::test
