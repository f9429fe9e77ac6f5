// Messages 28 and 42 as the daemon core hands them to the backup-database
// service: restore-delete lists leave the cleanup table, and a rebuild runs
// the stand-in engine and tells the requester its outcome.
#include <condition_variable>

#include "daemon/core/local_storage/DaemonBackupDatabaseService.h"
#include "foundation/users/UserDS.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/FakeKeyTable.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// The one backup database of alice at anna.
class OneDatabase final : public BackupDatabaseLookupService {
 public:
  explicit OneDatabase(std::shared_ptr<DataBaseController> db) : db_(std::move(db)) {}
  // For other pairs the areas are built from a null database.
  BackupDatabaseAreas databaseOf(const std::string& user, const std::string& profile) const override {
    return BackupDatabaseAreas::of(user == "alice" && profile == "anna" ? db_ : nullptr);
  }

 private:
  std::shared_ptr<DataBaseController> db_;
};

// Every account of one type.
class OneAccountKind final : public AccountKindService {
 public:
  explicit OneAccountKind(int type) : type_(type) {}
  std::int32_t typeOfUser(const std::string&) const override { return type_; }
  // Follows from the type: in the tests below type 2 makes a dedup account, types 0 and 3 do not.
  bool isDedupServer(const std::string&) const override { return type_ == 1 || type_ == 2; }
  std::string daemonAccount() const override { return {}; }

 private:
  int type_;
};

class BackupDatabaseServiceTest : public DatabaseFixture {
 protected:
  // Records what the service tells the requester and which rebuilds it has
  // the registry forget.
  class Requester final : public MonitorMessageService, public RecreationRegistryService {
   public:
    explicit Requester(BackupDatabaseServiceTest& test) : test_(test) {}
    void toMonitors(const Value& message, long, const std::optional<std::string>&) override {
      record("monitors " + message.toJson(false));
    }
    void toClientsOfAccount(const Value& message, long, const std::string& account) override {
      record("clients of " + account + " " + message.toJson(false));
    }
    void toClientOfProfile(const Value& message, long tag, const std::string& profile,
                           const std::string& account) override {
      // One lock for both lists, so that a tag and its message are recorded together. Only this
      // kind of message keeps its tag; the other two record the text alone.
      std::lock_guard<std::mutex> g(test_.mu_);
      test_.tags_.push_back(tag);
      test_.sent_.push_back(profile + "/" + account + " " + message.toJson(false));
      test_.cv_.notify_all();
    }
    // The sign that a rebuild is over: it wakes waitForForget.
    void forgetRecreation(const std::string& profile, const std::string& user) override {
      std::lock_guard<std::mutex> g(test_.mu_);
      test_.forgotten_.push_back(profile + "/" + user);
      test_.cv_.notify_all();
    }

   private:
    void record(const std::string& line) {
      std::lock_guard<std::mutex> g(test_.mu_);
      test_.sent_.push_back(line);
      test_.cv_.notify_all();
    }
    BackupDatabaseServiceTest& test_;
  };

  std::unique_ptr<DaemonBackupDatabaseService> service(std::shared_ptr<DataBaseController> db, int type) {
    // accounts_ belongs to the fixture, so the shared pointer gets a deleter that does nothing.
    accountsPtr_ = std::shared_ptr<const Accounts>(&accounts_, [](const Accounts*) {});
    DaemonBackupDatabaseService::Services s;
    s.databases = std::make_shared<OneDatabase>(std::move(db));
    s.accountKinds = std::make_shared<OneAccountKind>(type);
    s.accounts = accountsPtr_;
    auto keys = std::make_shared<FakeKeyTable>(&shippedKey);
    keys->values["ExecuterPathVexlo"] = kovraPath();
    keys->values["ExecuterPathDedupVexlo"] = kovraDedupPath();
    s.keys = keys;
    s.engineEnvironment = world_->environment();
    s.clock = &clock_;
    s.spawner = &test::realSpawner();
    // The same recorder takes the messages and the forgotten rebuilds, so a test sees both under
    // one lock.
    auto requester = std::make_shared<Requester>(*this);
    s.messages = requester;
    s.recreations = requester;
    return std::make_unique<DaemonBackupDatabaseService>(std::move(s));
  }
  void SetUp() override {
    // Goes first, because the folders made below lie under the base fixture's root_ and home_.
    DatabaseFixture::SetUp();
    fs::create_directories(root_.at("/world"));
    world_ = std::make_unique<KovraWorld>(root_.at("/world"));
    // The tests write their list files here with ofstream, which creates a file but not its
    // folder.
    fs::create_directories(home_ + "/.local/share/tarsel/alice/Cleanup");
  }
  // Waits for the forgotten rebuild, not for the message. The recreation test then expects the
  // message to be there already, so the service has to answer the requester before it has the
  // rebuild forgotten. forgotten_ is never emptied, so after the first rebuild this returns at
  // once.
  void waitForForget() {
    std::unique_lock<std::mutex> lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !forgotten_.empty(); }));
  }

  std::unique_ptr<KovraWorld> world_;
  std::shared_ptr<const Accounts> accountsPtr_;
  // Guards sent_, tags_ and forgotten_; cv_ is notified after each change to them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::vector<long> tags_;
  std::vector<std::string> forgotten_;
};

TEST_F(BackupDatabaseServiceTest, RestoreDeleteListRemovesFilesAndFolders) {
  auto db = start(2);
  db->updateCleanupTableWithFilePaths({"/Users/anna/a.txt", "/Users/anna/Pics/b.jpg", "/Users/anna/Pics_x/c.jpg"},
                                      "anna", "Online");
  const std::string list = home_ + "/.local/share/tarsel/alice/Cleanup/RestoreDeletedFilesList.txt";
  // The list has one path per line, and the slash at the end marks a folder. "/Users/anna/Pics/"
  // takes b.jpg with it but not c.jpg, whose folder Pics_x only begins with the same letters.
  std::ofstream(list) << "/Users/anna/a.txt\n/Users/anna/Pics/\n";
  auto s = service(db, 2);
  s->removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser("alice", "anna");
  // The list is worked through in the background; the table and the list file can be checked only
  // after that.
  s->waitForBackgroundWork();
  (void)db->fetchAndWriteFilesForCleanupForProfile("anna", "Online", {});  // drains the cleanup queue
  // rows gives text values with their SQL quotes, hence 'c.jpg' within single quotes.
  EXPECT_EQ(rows(db->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'c.jpg'"});
  // The list is removed once it has been applied, so the same deletions are not made again.
  EXPECT_FALSE(fs::exists(list));
}

TEST_F(BackupDatabaseServiceTest, ProductionRestoreDeleteListActsPerComputer) {
  auto db = start(0);
  db->updateCleanupTableWithFilePaths({"/Users/anna/a.txt"}, "anna", "Online");
  const std::string list = home_ + "/.local/share/tarsel/alice/Cleanup/RestoreDeletedFilesProductionList.plist";
  // The production list groups its paths by computer name. It holds the very path that is in the
  // table, so a service that ignored the Laptop key would remove the row.
  std::ofstream(list) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                         "<key>Laptop</key><array><string>/Users/anna/a.txt</string></array></dict></plist>\n";
  auto s = service(db, 0);
  s->removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser("alice", "anna");
  s->waitForBackgroundWork();
  (void)db->fetchAndWriteFilesForProductionCleanupForProfile("anna", "Online", {});
  // The row belongs to this computer (Studio), not to Laptop.
  EXPECT_EQ(rows(db->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'a.txt'"});
  // The list counts as done even though none of its paths matched a row here.
  EXPECT_FALSE(fs::exists(list));
}

TEST_F(BackupDatabaseServiceTest, RecreationReportsToTheRequesterAndRefusesASecondOne) {
  auto db = start(3);
  // A rebuild can't start without these login details; the end of the test removes the file to
  // bring about the refusal.
  std::ofstream(home_ + "/.local/share/tarsel/alice/LoginDetails.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>Username</key><string>alice</string><key>Password</key><string>pw</string>"
         "<key>serverName</key><string>backup.example</string></dict></plist>\n";
  // The file lies under Studio, the computer named by MPCName below, and is the only one on the
  // server, so the rebuilt table must have exactly one row.
  world_->addServerFile("alice", "Studio/Users/anna/a.txt", "A");
  auto s = service(db, 3);
  const Value details = Value::makeDictionary({{"ProfileName", Value("anna")},
                                               {"UserName", Value("alice")},
                                               {"isDedup", Value(false)},
                                               {"MPCName", Value("Studio")}});
  // A started rebuild is returned as an object, a refused one as null.
  auto first = s->startArchiveCleanupDBRecreation(details, nullptr);
  ASSERT_TRUE(first);
  waitForForget();
  {
    // The lists are shared with the service's threads, so they are read under the lock, in a block
    // that frees it before the next request records its answer.
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0],
              "anna/alice {\"data\":{\"isSuccessFull\":true},\"type\":\"ArchiveCleanupDBRecreationComplete\"}");
    EXPECT_EQ(forgotten_, std::vector<std::string>{"anna/alice"});
    EXPECT_EQ(tags_, std::vector<long>{0});
  }
  EXPECT_EQ(rows(db->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'a.txt'"});

  // A request that cannot start is answered with a failure at once.
  fs::remove(home_ + "/.local/share/tarsel/alice/LoginDetails.plist");
  // The first rebuild has already reported and been forgotten, so the missing login file is what
  // causes this refusal.
  EXPECT_FALSE(s->startArchiveCleanupDBRecreation(details, nullptr));
  std::lock_guard<std::mutex> g(mu_);
  // No wait is needed: the failure is recorded before the call returns. It is the second entry,
  // after the success of the first rebuild.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_NE(sent_[1].find("\"isSuccessFull\":false"), std::string::npos);
}

// The program's way to forget a finished rebuild: the user registry lets go
// of that profile's rebuild only.
TEST(RegistryRecreations, ForgettingARebuildLetsTheRegistryDropThatProfilesOnly) {
  UserDS registry(UserDS::Services{});
  struct Rebuild final : RegistryObject {};
  auto annas = std::make_shared<Rebuild>();
  auto bens = std::make_shared<Rebuild>();
  registry.AddArchiveCleanupDBRecreateController(annas, "anna", "alice");
  registry.AddArchiveCleanupDBRecreateController(bens, "ben", "alice");
  // Weak pointers show whether the objects are still alive without keeping them so.
  std::weak_ptr<Rebuild> anna = annas, ben = bens;
  // Once the test's own pointers are gone, only the registry can keep the two rebuilds alive; the
  // check below proves that it does.
  annas.reset();
  bens.reset();
  ASSERT_FALSE(anna.expired());
  // Both rebuilds belong to the account alice, so the profile name alone decides which one goes.
  RegistryRecreations(registry).forgetRecreation("anna", "alice");
  EXPECT_TRUE(anna.expired());
  EXPECT_FALSE(ben.expired());
}

}  // namespace
}  // namespace tarsel::test
