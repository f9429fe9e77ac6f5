// Messages 28 and 42 as the daemon core hands them to the backup-database
// service: restore-delete lists leave the cleanup table, and a rebuild runs
// the stand-in engine and tells the requester its outcome.
#include <condition_variable>

#include "daemon/core/DaemonBackupDatabaseService.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/Kovra.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

class BackupDatabaseServiceTest : public DatabaseFixture {
 protected:
  std::unique_ptr<DaemonBackupDatabaseService> service(std::shared_ptr<DataBaseController> db, int type) {
    accountsPtr_ = std::shared_ptr<const Accounts>(&accounts_, [](const Accounts*) {});
    DaemonBackupDatabaseService::Seams s;
    s.dbControllerForUser = [db](const std::string& user, const std::string& profile) {
      return user == "alice" && profile == "anna" ? db : nullptr;
    };
    s.typeOfUser = [type](const std::string&) { return type; };
    s.accounts = accountsPtr_;
    s.keyLookup = [](std::string_view key) -> std::string {
      if (key == "ExecuterPathVexlo") return kovraPath();
      if (key == "ExecuterPathDedupVexlo") return kovraDedupPath();
      return shippedKey(key);
    };
    s.engineEnvironment = world_->environment();
    s.clock = &clock_;
    s.sendToClient = [this](const Value& message, const std::string& profile, const std::string& user) {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(profile + "/" + user + " " + message.toJson(false));
      cv_.notify_all();
    };
    s.forgetRecreation = [this](const std::string& profile, const std::string& user) {
      std::lock_guard<std::mutex> g(mu_);
      forgotten_.push_back(profile + "/" + user);
      cv_.notify_all();
    };
    return std::make_unique<DaemonBackupDatabaseService>(std::move(s));
  }
  void SetUp() override {
    DatabaseFixture::SetUp();
    fs::create_directories(root_.at("/world"));
    world_ = std::make_unique<KovraWorld>(root_.at("/world"));
    fs::create_directories(home_ + "/.local/share/tarsel/alice/Cleanup");
  }
  void waitForForget() {
    std::unique_lock<std::mutex> lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !forgotten_.empty(); }));
  }

  std::unique_ptr<KovraWorld> world_;
  std::shared_ptr<const Accounts> accountsPtr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::vector<std::string> forgotten_;
};

TEST_F(BackupDatabaseServiceTest, RestoreDeleteListRemovesFilesAndFolders) {
  auto db = start(2);
  db->updateCleanupTableWithFilePaths({"/Users/anna/a.txt", "/Users/anna/Pics/b.jpg", "/Users/anna/Pics_x/c.jpg"},
                                      "anna", "Online");
  const std::string list = home_ + "/.local/share/tarsel/alice/Cleanup/RestoreDeletedFilesList.txt";
  std::ofstream(list) << "/Users/anna/a.txt\n/Users/anna/Pics/\n";
  auto s = service(db, 2);
  s->removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser("alice", "anna");
  s->waitForBackgroundWork();
  (void)db->fetchAndWriteFilesForCleanupForProfile("anna", "Online", {});  // drains the cleanup queue
  EXPECT_EQ(rows(db->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'c.jpg'"});
  EXPECT_FALSE(fs::exists(list));
}

TEST_F(BackupDatabaseServiceTest, ProductionRestoreDeleteListActsPerComputer) {
  auto db = start(0);
  db->updateCleanupTableWithFilePaths({"/Users/anna/a.txt"}, "anna", "Online");
  const std::string list = home_ + "/.local/share/tarsel/alice/Cleanup/RestoreDeletedFilesProductionList.plist";
  std::ofstream(list) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                         "<key>Laptop</key><array><string>/Users/anna/a.txt</string></array></dict></plist>\n";
  auto s = service(db, 0);
  s->removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser("alice", "anna");
  s->waitForBackgroundWork();
  (void)db->fetchAndWriteFilesForProductionCleanupForProfile("anna", "Online", {});
  // The row belongs to this computer (Studio), not to Laptop.
  EXPECT_EQ(rows(db->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'a.txt'"});
  EXPECT_FALSE(fs::exists(list));
}

TEST_F(BackupDatabaseServiceTest, RecreationReportsToTheRequesterAndRefusesASecondOne) {
  auto db = start(3);
  std::ofstream(home_ + "/.local/share/tarsel/alice/LoginDetails.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>Username</key><string>alice</string><key>Password</key><string>pw</string>"
         "<key>serverName</key><string>backup.example</string></dict></plist>\n";
  world_->addServerFile("alice", "Studio/Users/anna/a.txt", "A");
  auto s = service(db, 3);
  const Value details = Value::makeDictionary({{"ProfileName", Value("anna")},
                                               {"UserName", Value("alice")},
                                               {"isDedup", Value(false)},
                                               {"MPCName", Value("Studio")}});
  auto first = s->startArchiveCleanupDBRecreation(details, nullptr);
  ASSERT_TRUE(first);
  waitForForget();
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0],
              "anna/alice {\"data\":{\"isSuccessFull\":true},\"type\":\"ArchiveCleanupDBRecreationComplete\"}");
    EXPECT_EQ(forgotten_, std::vector<std::string>{"anna/alice"});
  }
  EXPECT_EQ(rows(db->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'a.txt'"});

  // A request that cannot start is answered with a failure at once.
  fs::remove(home_ + "/.local/share/tarsel/alice/LoginDetails.plist");
  EXPECT_FALSE(s->startArchiveCleanupDBRecreation(details, nullptr));
  std::lock_guard<std::mutex> g(mu_);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_NE(sent_[1].find("\"isSuccessFull\":false"), std::string::npos);
}

}  // namespace
}  // namespace tarsel::test
