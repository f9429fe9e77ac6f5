// The backed-up path collector marks paths backed up in the account's backup
// database in batches of 2000, and the end-of-operation flush writes the rest.
#include <gtest/gtest.h>

#include "daemon/local_database/BackedUpPathCollector.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/daemon/local_database/LocalDatabaseFakes.h"

namespace tarsel {
namespace {

class Collector : public test::DatabaseFixture {
 protected:
  // Status 0 in mvfile means backed up. The count is read through the database path, so it sees
  // what has really been written.
  int backedUp(const std::shared_ptr<DataBaseController>& c) {
    return std::stoi(rows(c->dbPath(), "SELECT COUNT(*) FROM mvfile WHERE BACKUP_STATUS = 0").front());
  }
};

TEST_F(Collector, TheTwoThousandthPathWritesTheBatchAndTheFlushTheRest) {
  auto c = start(2);
  std::vector<EnumeratedRecord> files;
  // Paths f0 to f2001 exist, but f2001 is never reported, so the final count stops at 2001 above
  // the start.
  for (int i = 0; i < 2002; ++i) files.push_back(record("/d/f" + std::to_string(i)));
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(files, "anna", "Online"));
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({}, "anna", "Online", true));
  const int before = backedUp(c);

  LocalDatabaseServices services;
  auto kinds = std::make_shared<test::FakeAccountKinds>();
  kinds->account = "alice";
  services.accountKinds = kinds;
  auto operation = std::make_shared<test::FakeRunningOperation>();
  operation->profile = "anna";
  services.operation = operation;
  auto databases = std::make_shared<test::FakeBackupDatabases>(c);
  databases->user = "alice";
  databases->profile = "anna";
  services.backupDatabases = databases;
  BackedUpPathCollector collector(services);
  collector.addBackedUpFile("/private/var/tmp/x");  // never collected
  // With the ignored path and the repeated f0 this makes 2001 calls but 1999 held paths, one short
  // of a batch.
  for (int i = 0; i < 1999; ++i) collector.addBackedUpFile("/d/f" + std::to_string(i));
  collector.addBackedUpFile("/d/f0");  // held once
  // Waiting here lets a batch started too early finish, so it would show in the count.
  collector.waitForBatch();
  EXPECT_EQ(backedUp(c), before);
  collector.addBackedUpFile("/d/f1999");
  collector.waitForBatch();
  EXPECT_EQ(backedUp(c), before + 2000);
  collector.addBackedUpFile("/d/f2000");
  collector.updateDBinBackground();  // fewer than 2000: only moved
  collector.waitForBatch();
  EXPECT_EQ(backedUp(c), before + 2000);
  // No wait follows, so the flush must have written f2000 by the time it returns.
  collector.updateDataIntoMainDBIsCDP(false);
  EXPECT_EQ(backedUp(c), before + 2001);
}

}  // namespace
}  // namespace tarsel
