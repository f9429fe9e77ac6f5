// The local-database poll and its update workers, on real SQLite files and a
// virtual clock: an rsync-protocol account's backed-up paths go through its
// database manager into a pending database, the next 30 s tick merges them,
// takes the account out of the queue and writes the used quota.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "daemon/core/local_storage/LocalDatabaseUpdateQueue.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/local_database/TarselDBManager.h"
#include "daemon/local_database/TarselLocalDatabaseService.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/local_database/LocalDatabaseWorld.h"
#include "tests/support/Eventually.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::eventually;

class LocalDatabasePoll : public test::LocalDatabaseWorld {
 protected:
  std::string ldb(const std::string& user) const { return root_.at("var/lib/tarsel/users/" + user + "/LDB/"); }
  std::string queue() const { return root_.at("var/lib/tarsel/LDBPollFlag.plist"); }
  int count(const std::string& folder, const std::string& ext) const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ext) ++n;
    return n;
  }
  std::vector<std::string> masterPaths(const std::string& user) {
    DatabaseHandle db(ldb(user) + user + ".mv", *clock_);
    EXPECT_TRUE(db.openWithOutKey());
    std::vector<std::string> out;
    ResultSet rs = db.executeQuery("SELECT FILEPATH FROM FILE_TABLE ORDER BY FILEPATH");
    while (rs.next()) out.push_back(rs.text(0));
    return out;
  }
  // Runs the main loop until `done` (bounded in real time).
  bool runUntil(const std::function<bool()>& done) {
    return loop_->runUntil(done, std::chrono::hours(1));
  }
  // Runs the main loop until the queue is empty, then waits for the workers:
  // a worker works in real time, not on the clock, so the loop may reach its
  // bound while the worker that empties the queue still runs. True when the
  // queue is empty at the end.
  bool serveQueue() {
    (void)runUntil([&] { return LocalDatabaseUpdateQueue::users(queue()).empty(); });
    service_->waitForWorkers();
    return LocalDatabaseUpdateQueue::users(queue()).empty();
  }
  // A worker's detail plist, as the online manager's set-up leaves it.
  void details(const std::string& user, bool vexlo = false) {
    service_->state()->mergeDetails(
        user, Value::makeDictionary({{"User Name", Value(user)},
                                     {"Password", Value(MervoExtension::encryptedString("secret"))},
                                     {"Account Type", Value(vexlo)},
                                     {"Should perform listing for recalculate", Value(true)},
                                     {"Is listing done for recalculate", Value(false)}}));
  }

  void SetUp() override { service_ = std::make_unique<TarselLocalDatabaseService>(services_); }
  void TearDown() override { service_.reset(); }

  std::unique_ptr<TarselLocalDatabaseService> service_;
};

class RecordingSessionLogProfile final : public SessionLogProfileService {
 public:
  void setSessionLogProfile(const std::string& profile) override { names.push_back(profile); }
  std::vector<std::string> names;
};

// The start-up names the daemon's shared session log after the console user
// (nothing called it before, so the shared log kept no profile).
TEST_F(LocalDatabasePoll, StartUpNamesTheSharedSessionLogAfterTheConsoleUser) {
  auto profile = std::make_shared<RecordingSessionLogProfile>();
  services_.sessionLogProfile = profile;
  service_ = std::make_unique<TarselLocalDatabaseService>(services_);
  service_->initLDB();
  EXPECT_EQ(profile->names, (std::vector<std::string>{"ann"}));
  service_->uninitializeLDB();
}

// The poll runs on the program's main loop, handed down by the program: made
// without it the service refuses, naming itself, instead of reaching a
// process-wide loop.
TEST_F(LocalDatabasePoll, MadeWithoutItsLoopTheServiceIsRefusedAndNamed) {
  LocalDatabaseServices noLoop = services_;
  noLoop.mainLoop = nullptr;
  try {
    TarselLocalDatabaseService refused(noLoop);
    ADD_FAILURE() << "built without a loop";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "TarselLocalDatabaseService was built without a loop");
  }
}

TEST_F(LocalDatabasePoll, RsyncBackupReachesTheDatabaseAndTheQuotaAtTheNextTick) {
  types_["rs@x.com"] = 3;
  current_ = "rs@x.com";
  // The database a listing made earlier.
  {
    TSDatabaseWrapper made(*clock_);
    ASSERT_TRUE(made.initializeDatabaseAtPath(ldb("rs@x.com"), "rs@x.com", 1));
  }
  TarselDBManager manager(service_->state(), false);
  TarselDBManager::Account account;
  account.userName = "rs@x.com";
  account.profile = "ann";
  account.serverType = 3;
  account.mpcName = "/STUDIO";
  account.loginUserName = "rs";
  account.loginPassword = "secret";
  manager.setUp(account);
  const std::string big = file("home/ann/Docs/big.bin", 3 * 1048576 - 5);
  const std::string small = file("home/ann/Docs/Bob's note.txt", 5);
  manager.addBackedUpFile(big);
  manager.addBackedUpFile(small);
  manager.addBackedUpFile("/private/tmp/never");
  ASSERT_TRUE(eventually([&] { return count(ldb("rs@x.com"), ".mvt") == 1; }, std::chrono::seconds(20)));

  // The operation flow queues the account; the poll's next tick serves it.
  ASSERT_TRUE(LocalDatabaseUpdateQueue::add(queue(), "bckp", Value::makeArray(), "rs@x.com", ""));
  service_->initLDB();
  const auto start = clock_->uptime();
  ASSERT_TRUE(serveQueue());
  EXPECT_GE(clock_->uptime() - start, std::chrono::seconds(30));

  auto stored = [&](const std::string& p) {
    std::string s = "\\\\STUDIO" + p;
    for (auto& c : s) if (c == '/') c = '\\';
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  };
  EXPECT_EQ(masterPaths("rs@x.com"), (std::vector<std::string>{stored(small), stored(big)}));
  EXPECT_EQ(count(ldb("rs@x.com"), ".mvt"), 0);
  auto record = AccountFiles::readDictionary(AccountFiles::quotaRecordPath("rs@x.com"));
  ASSERT_TRUE(record);
  EXPECT_EQ(MervoExtension::decryptedString(record->stringFor("USEDQUOTASIZE")), "3.000000");
  EXPECT_FALSE(service_->state()->isLDBOperationInProgress());
  auto flag = service_->state()->detailForUser("rs@x.com", "isLDBOperationInProgress");
  ASSERT_TRUE(flag);
  EXPECT_FALSE(flag->asBool());
  EXPECT_TRUE(service_->state()->detailForUser("rs@x.com", "Login Date"));
}

TEST_F(LocalDatabasePoll, DedupAccountWorkerTouchesNoDatabase) {
  dedup_.insert("dd@x.com");
  details("dd@x.com");
  service_->state()->setDetailForUser("dd@x.com", Value(true), "IsScheduleBackupRun");
  service_->state()->setDetailForUser("dd@x.com", Value("STUDIO"), "MultiplePCName");
  ASSERT_TRUE(LocalDatabaseUpdateQueue::add(queue(), "bckp", Value::makeArray(), "dd@x.com", ""));
  service_->initLDB();
  ASSERT_TRUE(serveQueue());
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(ldb("dd@x.com")))
    files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"LDBDetails.plist"});
  EXPECT_FALSE(fs::exists(root_.at("var/lib/tarsel/LDBMerge/dd@x.com")));
  EXPECT_FALSE(service_->state()->detailForUser("dd@x.com", "IsScheduleBackupRun")->asBool());
  EXPECT_FALSE(service_->state()->detailForUser("dd@x.com", "MultiplePCName"));
  EXPECT_FALSE(fs::exists(AccountFiles::quotaRecordPath("dd@x.com")));
}

TEST_F(LocalDatabasePoll, AccountWithoutPasswordLeavesTheQueueUnserved) {
  ASSERT_TRUE(LocalDatabaseUpdateQueue::add(queue(), "bckp", Value::makeArray(), "nopw@x.com", ""));
  ASSERT_TRUE(LocalDatabaseUpdateQueue::add(queue(), "delt", std::nullopt, "next@x.com", ""));
  service_->poll();
  service_->waitForWorkers();
  EXPECT_EQ(LocalDatabaseUpdateQueue::users(queue()), std::vector<std::string>{"next@x.com"});
  EXPECT_EQ(service_->state()->ldbUserName(), "");
  EXPECT_FALSE(service_->state()->isLDBOperationInProgress());
}

TEST_F(LocalDatabasePoll, NoSecondWorkerWhileOneRuns) {
  details("a@x.com");
  ASSERT_TRUE(LocalDatabaseUpdateQueue::add(queue(), "bckp", Value::makeArray(), "a@x.com", ""));
  ASSERT_TRUE(service_->state()->beginLDBOperation());  // a worker runs
  service_->poll();
  service_->waitForWorkers();
  EXPECT_EQ(LocalDatabaseUpdateQueue::users(queue()), std::vector<std::string>{"a@x.com"});
}

TEST_F(LocalDatabasePoll, StartUpRemovesLeftoverPendingFilesOnly) {
  const std::string leftover = file("var/lib/tarsel/users/a@x.com/LDB/x.mvt.progress");
  const std::string waiting = file("var/lib/tarsel/users/a@x.com/LDB/y.mvt");
  const std::string outside = file("elsewhere/keep.progress");
  fs::create_symlink(outside, root_.at("var/lib/tarsel/link.progress"));
  service_->initLDB();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(waiting));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_.at("var/lib/tarsel/link.progress"))));
}

}  // namespace
}  // namespace tarsel
