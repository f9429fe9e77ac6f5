// The update worker's hand-overs to the layers beside it, on real files: the
// automatic sync after a scheduled backup (with the console user's last login
// loaded into the controller first when its user is another), the rebuild
// from the server's listing when the database is missing, the machine-details
// report unless a local backup runs, and a worker without those layers that
// still finishes its account.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/core/local_storage/LocalDatabaseUpdateQueue.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "tests/daemon/local_database/LocalDatabaseWorld.h"

namespace tarsel {
namespace {

class UpdateWorker : public test::LocalDatabaseWorld {
 protected:
  static constexpr const char* kUser = "rs@x.com";

  void SetUp() override {
    types_[kUser] = 3;
    services_.cleanups = followUps_;
    services_.machineDetails = followUps_;
    services_.localBackup = localBackup_;
  }
  void TearDown() override { service_.reset(); }

  TarselLocalDatabaseService& service() {
    if (!service_) service_ = std::make_unique<TarselLocalDatabaseService>(services_);
    return *service_;
  }
  std::string ldb() const { return root_.at(std::string("var/lib/tarsel/users/") + kUser + "/LDB/"); }
  std::string queue() const { return root_.at("var/lib/tarsel/LDBPollFlag.plist"); }
  void master() {
    TSDatabaseWrapper made(*clock_);
    ASSERT_TRUE(made.initializeDatabaseAtPath(ldb(), kUser, 1));
  }
  // The detail plist of a scheduled backup with automatic sync; `listed`: the
  // account's listing is done (no rebuild wanted).
  void scheduledBackupWithAutosync(bool listed) {
    service().state()->mergeDetails(kUser, Value::makeDictionary({{"User Name", Value(kUser)},
                                                                  {"ISAutosyncEnabled", Value(true)},
                                                                  {"IsScheduleBackupRun", Value(true)},
                                                                  {"Is listing done for recalculate", Value(listed)}}));
  }

  std::shared_ptr<test::RecordingFollowUps> followUps_ = std::make_shared<test::RecordingFollowUps>();
  std::shared_ptr<test::FakeLocalBackupRun> localBackup_ = std::make_shared<test::FakeLocalBackupRun>();
  std::unique_ptr<TarselLocalDatabaseService> service_;
};

TEST_F(UpdateWorker, ScheduledBackupRunsTheAutomaticSyncAsTheConsoleUsersLogin) {
  master();
  lastLogin(kUser);
  scheduledBackupWithAutosync(true);
  service().updateDatabase(kUser);
  EXPECT_EQ(followUps_->calls,
            (std::vector<std::string>{std::string("autosync ") + kUser, std::string("machine details ") + kUser}));
  ASSERT_EQ(daemonUser_->loaded.size(), 1u);
  EXPECT_EQ(daemonUser_->loaded[0].stringFor("TarselUsername"), kUser);
  EXPECT_FALSE(service().state()->detailForUser(kUser, "IsScheduleBackupRun")->asBool());

  // The controller already works for the account: nothing is loaded again.
  daemonUser_->legacyUser = kUser;
  followUps_->calls.clear();
  scheduledBackupWithAutosync(true);
  service().updateDatabase(kUser);
  EXPECT_EQ(followUps_->calls.front(), std::string("autosync ") + kUser);
  EXPECT_EQ(daemonUser_->loaded.size(), 1u);
}

TEST_F(UpdateWorker, MissingDatabaseIsRebuiltAndALocalBackupSkipsTheMachineDetails) {
  scheduledBackupWithAutosync(true);  // no database: no automatic sync
  localBackup_->running = true;
  service().updateDatabase(kUser);
  EXPECT_EQ(followUps_->calls, std::vector<std::string>{std::string("listing ") + kUser});
  EXPECT_TRUE(daemonUser_->loaded.empty());
}

TEST_F(UpdateWorker, WithoutTheOtherLayersTheWorkerStillFinishesTheAccount) {
  services_.cleanups = nullptr;
  services_.machineDetails = nullptr;
  services_.localBackup = nullptr;
  master();
  scheduledBackupWithAutosync(false);  // both the sync and the rebuild are due
  ASSERT_TRUE(LocalDatabaseUpdateQueue::add(queue(), "bckp", Value::makeArray(), kUser, ""));
  service().updateDatabase(kUser);
  EXPECT_TRUE(followUps_->calls.empty());
  EXPECT_TRUE(LocalDatabaseUpdateQueue::users(queue()).empty());
  EXPECT_FALSE(service().state()->isLDBOperationInProgress());
  EXPECT_FALSE(service().state()->detailForUser(kUser, "isLDBOperationInProgress")->asBool());
}

}  // namespace
}  // namespace tarsel
