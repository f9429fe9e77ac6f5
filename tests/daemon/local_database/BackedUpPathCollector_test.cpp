// The backed-up path collector marks paths backed up in the account's backup
// database in batches of 2000, and the end-of-operation flush writes the rest.
#include <gtest/gtest.h>

#include "daemon/local_database/BackedUpPathCollector.h"
#include "tests/daemon/database/DatabaseTestSupport.h"

namespace tarsel {
namespace {

class Collector : public test::DatabaseFixture {
 protected:
  int backedUp(const std::shared_ptr<DataBaseController>& c) {
    return std::stoi(rows(c->dbPath(), "SELECT COUNT(*) FROM mvfile WHERE BACKUP_STATUS = 0").front());
  }
};

TEST_F(Collector, TheTwoThousandthPathWritesTheBatchAndTheFlushTheRest) {
  auto c = start(2);
  std::vector<EnumeratedRecord> files;
  for (int i = 0; i < 2002; ++i) files.push_back(record("/d/f" + std::to_string(i)));
  ASSERT_TRUE(c->addFilestoDBWithFilePathDetails(files, "anna", "Online"));
  ASSERT_TRUE(c->updateStatusinDBForFilePaths({}, "anna", "Online", true));
  const int before = backedUp(c);

  LocalDatabaseSeams seams;
  seams.gTarselUserName = [] { return std::string("alice"); };
  seams.currentDaemonOperationProfile = [] { return std::string("anna"); };
  seams.dbController = [c](const std::string& user, const std::string& profile) {
    return user == "alice" && profile == "anna" ? c : nullptr;
  };
  BackedUpPathCollector collector(seams);
  collector.addBackedUpFile("/private/var/tmp/x");  // never collected
  for (int i = 0; i < 1999; ++i) collector.addBackedUpFile("/d/f" + std::to_string(i));
  collector.addBackedUpFile("/d/f0");  // held once
  collector.waitForBatch();
  EXPECT_EQ(backedUp(c), before);
  collector.addBackedUpFile("/d/f1999");
  collector.waitForBatch();
  EXPECT_EQ(backedUp(c), before + 2000);
  collector.addBackedUpFile("/d/f2000");
  collector.updateDBinBackground();  // fewer than 2000: only moved
  collector.waitForBatch();
  EXPECT_EQ(backedUp(c), before + 2000);
  collector.updateDataIntoMainDBIsCDP(false);
  EXPECT_EQ(backedUp(c), before + 2001);
}

}  // namespace
}  // namespace tarsel
