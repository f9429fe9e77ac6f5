// The rebuild of a cleanup database from the stand-in engine's search, end
// to end: the engine really runs over a server tree, its records land in a
// fresh cleanup database that replaces the old one only on success.
#include <sys/stat.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "daemon/database/controller/ArchiveCleanupDBRecreateController.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/FakeKeyTable.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Keeps the outcome of each rebuild for the test to read. The mutex and condition variable let the
// report come from a different thread than the one waiting in wait().
class Completion final : public ArchiveCleanupDBRecreateControllerProtocol {
 public:
  void ArchiveCleanupDBRecreationComplete(ArchiveCleanupDBRecreateController&, bool ok) override {
    std::lock_guard<std::mutex> g(mu);
    results.push_back(ok);
    cv.notify_all();
  }
  // Blocks until a first result is there and returns it. A timeout also returns false, but the
  // EXPECT_TRUE inside then fails the test, so a caller expecting false can't pass just because no
  // report came within 60 seconds.
  bool wait() {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return !results.empty(); }));
    return !results.empty() && results.front();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> results;
};

// Sets up what a rebuild reads: a server tree for the engine, the login details in the user's home
// and the device id in the daemon's own folder, all for the account alice.
class RecreateTest : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    fs::create_directories(root_.at("/world"));
    world_ = std::make_unique<KovraWorld>(root_.at("/world"));
    fs::create_directories(home_ + "/.local/share/tarsel/alice");
    std::ofstream(home_ + "/.local/share/tarsel/alice/LoginDetails.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Username</key><string>Alice</string><key>Password</key><string>pw</string>"
           "<key>serverName</key><string>backup.example</string></dict></plist>\n";
    fs::create_directories(root_.at("/var/lib/tarsel/users/alice"));
    std::ofstream(root_.at("/var/lib/tarsel/users/alice/DeviceInfo.plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>device_id</key><string>dev-1</string></dict></plist>\n";
  }
  // Builds a controller wired to this fixture. Accounts, clock and delegate are passed as plain
  // pointers to fixture members, so the controller must not outlive the test. A non-empty faults
  // string goes into the engine's environment and makes its run fail.
  std::shared_ptr<ArchiveCleanupDBRecreateController> make(std::shared_ptr<DataBaseController> db, Value details,
                                                           const std::string& faults = "") {
    ArchiveCleanupDBRecreateController::Services services;
    services.cleanup = CleanupAccess::of(std::move(db));
    services.accounts = &accounts_;
    auto keys = std::make_shared<test::FakeKeyTable>(&shippedKey);
    keys->values = {{"ExecuterPathVexlo", kovraPath()},
                    {"ExecuterPathDedupVexlo", kovraDedupPath()},
                    {"DeviceInfoPath", root_.at("/var/lib/tarsel/users") + "/%@/DeviceInfo.plist"},
                    {"RootUserFolder", root_.at("/var/lib/tarsel/users") + "/%@"}};
    services.keys = std::move(keys);
    services.environment = world_->environment(faults);
    services.clock = &clock_;
    services.spawner = &test::realSpawner();
    auto c = std::make_shared<ArchiveCleanupDBRecreateController>(details, std::move(services));
    c->setDelegate(&completion_);
    return c;
  }
  // With dedup set and no MPCName the search covers the whole account (home///); without dedup,
  // MPCName picks one computer's folder, as in home/Studio/.
  static Value request(bool dedup, const std::string& mpc = "") {
    return Value::makeDictionary({{"ProfileName", Value("anna")},
                                  {"UserName", Value("alice")},
                                  {"isDedup", Value(dedup)},
                                  {"MPCName", Value(mpc)}});
  }

  std::unique_ptr<KovraWorld> world_;
  Completion completion_;
};

// The engine's work folder is the daemon's own, never in the user's home: a
// link planted where the home's work folder used to be leads root nowhere.
TEST_F(RecreateTest, TheWorkFolderIsTheDaemonsOwnAndALinkInTheHomeLeadsNowhere) {
  const std::string elsewhere = root_.at("/elsewhere");
  fs::create_directories(elsewhere);
  // The link has to be in place before the controller starts, or the run would never have the
  // chance to follow it.
  fs::create_symlink(elsewhere, home_ + "/.local/share/tarsel/alice/Operation");
  auto db = start(2);
  world_->addServerFile("alice", "Users/anna/a.txt", "A");
  auto c = make(db, request(true));
  ASSERT_TRUE(c->InitializeArchiveCleanupDBRecreation());
  EXPECT_EQ(c->sourceFolder(), root_.at("/var/lib/tarsel/users") + "/alice/Operation/RecreateDB/");
  // The folder is looked at before wait(), because a rebuild that has succeeded leaves no work
  // folder behind.
  struct stat st {};
  ASSERT_EQ(::stat(c->sourceFolder().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(completion_.wait());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RecreateTest, SearchOutputFillsAFreshDatabaseThatReplacesTheOldOne) {
  auto db = start(2);
  // old.txt is not on the server, so it tells the two databases apart: it may appear in the
  // set-aside file but not in the rebuilt one.
  db->updateCleanupTableWithFilePaths({"/Users/anna/old.txt"}, "anna", "Online");
  world_->addServerFile("alice", "Users/anna/a.txt", "A");
  world_->addServerFile("alice", "Users/anna/Pics/b.jpg", "B");
  auto c = make(db, request(true));
  ASSERT_TRUE(c->InitializeArchiveCleanupDBRecreation());
  EXPECT_TRUE(completion_.wait());
  // Names are stored with their quotes, so '/Users/anna/' joined to 'a.txt' shows two quotes in
  // the middle. The order is fixed because a quote sorts before the P of Pics.
  EXPECT_EQ(rows(db->cleanupDBPath(),
                 "SELECT mvfolder.NAME || mvfile_cleanup.NAME FROM mvfile_cleanup JOIN mvfolder USING (DIRID) "
                 "ORDER BY 1"),
            (std::vector<std::string>{"'/Users/anna/''a.txt'", "'/Users/anna/Pics/''b.jpg'"}));
  const std::string old = DatabaseLocations::standardize(dedupFolder()) + "/alice_ac_old.mv";
  EXPECT_EQ(rows(old, "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'old.txt'"});
  EXPECT_FALSE(fs::exists(db->cleanupRebuildPath()));
  EXPECT_FALSE(fs::exists(c->sourceFolder()));
  // The search ran over the whole account with the device id; the password
  // travelled in the argument file only.
  auto runs = world_->invocations();
  ASSERT_EQ(runs.size(), 1u);
  const std::string argv = runs[0]["argv"].dump();
  EXPECT_EQ(argv.find("pw"), std::string::npos);
  const std::string options = runs[0]["options"].dump();
  EXPECT_NE(options.find("--device-id=dev-1"), std::string::npos);
  EXPECT_NE(options.find("alice@backup.example::home///"), std::string::npos);
  const std::string operation = root_.at("/var/lib/tarsel/users/alice/Operation");
  // Comparing the whole list also catches an option that is added, missing or out of order, which
  // the single searches above would let through.
  EXPECT_EQ(runs[0]["options"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--xml-output", "--encode", "--add-progress", "--password-file=pw",
                                      "--temp=" + operation, "--chk-cancel=" + operation + "/RecreateDB/Search_Cancel.txt",
                                      "--search", "--file", "--case", "--device-id=dev-1", "--port=443",
                                      "alice@backup.example::home///"}));
}

TEST_F(RecreateTest, EngineErrorReportsFailureAndKeepsTheOldDatabase) {
  auto db = start(2);
  db->updateCleanupTableWithFilePaths({"/Users/anna/old.txt"}, "anna", "Online");
  world_->addServerFile("alice", "Users/anna/a.txt", "A");
  auto c = make(db, request(true), "error=IOERROR [x], : Permission denied");
  ASSERT_TRUE(c->InitializeArchiveCleanupDBRecreation());
  EXPECT_FALSE(completion_.wait());
  EXPECT_EQ(rows(db->cleanupDBPath(), "SELECT NAME FROM mvfile_cleanup"), std::vector<std::string>{"'old.txt'"});
  // Neither a set-aside copy nor a half-built file may remain, since the swap must not have begun.
  EXPECT_FALSE(fs::exists(DatabaseLocations::standardize(dedupFolder()) + "/alice_ac_old.mv"));
  EXPECT_FALSE(fs::exists(db->cleanupRebuildPath()));
  // The cleanup database still takes work.
  db->updateCleanupTableWithFilePaths({"/Users/anna/new.txt"}, "anna", "Online");
  // Two rows: old.txt from before the failed rebuild and new.txt written after it.
  EXPECT_EQ(rows(db->cleanupDBPath(), "SELECT COUNT(*) FROM mvfile_cleanup"), std::vector<std::string>{"2"});
}

TEST_F(RecreateTest, ComputerFolderIsDroppedFromReportedPaths) {
  auto db = start(3);
  // Both computers hold files under the same /Users/anna, so a search that was too wide would
  // bring in x.txt as a second row.
  world_->addServerFile("alice", "Studio/Users/anna/a.txt", "A");
  world_->addServerFile("alice", "Laptop/Users/anna/x.txt", "X");
  auto c = make(db, request(false, "Studio"));
  ASSERT_TRUE(c->InitializeArchiveCleanupDBRecreation());
  EXPECT_TRUE(completion_.wait());
  EXPECT_EQ(rows(db->cleanupDBPath(),
                 "SELECT mvfolder.NAME || mvfile_cleanup.NAME FROM mvfile_cleanup JOIN mvfolder USING (DIRID)"),
            std::vector<std::string>{"'/Users/anna/''a.txt'"});
  EXPECT_NE(world_->invocations()[0]["options"].dump().find("alice@backup.example::home/Studio/"), std::string::npos);
}

TEST_F(RecreateTest, RequestsThatCannotStartChangeNothing) {
  auto db = start(3);
  // This runs while the login details still exist, so the refusal can only come from the computer
  // name that climbs out of its folder.
  EXPECT_FALSE(make(db, request(false, "../Laptop"))->InitializeArchiveCleanupDBRecreation());
  fs::remove(home_ + "/.local/share/tarsel/alice/LoginDetails.plist");
  EXPECT_FALSE(make(db, request(false, "Studio"))->InitializeArchiveCleanupDBRecreation());
  // A request refused at the start is reported by the return value alone; the delegate hears
  // nothing.
  EXPECT_TRUE(completion_.results.empty());
  EXPECT_TRUE(world_->invocationCount() == 0);

  // With false the first component is taken as the computer and dropped; with true the path is
  // kept whole. "/Studio" and "/" have nothing left after the drop and give no value.
  EXPECT_EQ(ArchiveCleanupDBRecreateController::GetFolderPathToBeInserted("/Studio/Users/anna/a.txt", false),
            std::optional<std::string>("/Users/anna/a.txt"));
  EXPECT_FALSE(ArchiveCleanupDBRecreateController::GetFolderPathToBeInserted("/Studio", false));
  EXPECT_FALSE(ArchiveCleanupDBRecreateController::GetFolderPathToBeInserted("/", false));
  EXPECT_EQ(ArchiveCleanupDBRecreateController::GetFolderPathToBeInserted("/a.txt", true),
            std::optional<std::string>("/a.txt"));
}

TEST_F(RecreateTest, OldNamesAreNeverReused) {
  const std::string dir = root_.at("/olds");
  fs::create_directories(dir);
  EXPECT_EQ(DataBaseController::firstFreeOldName(dir + "/u_ac.mv"), dir + "/u_ac_old.mv");
  // The name is chosen by what exists on disk, and asking for it creates nothing, so the test
  // makes each file itself before asking again: _old, then _old_1, then _old_2.
  std::ofstream(dir + "/u_ac_old.mv") << "x";
  EXPECT_EQ(DataBaseController::firstFreeOldName(dir + "/u_ac.mv"), dir + "/u_ac_old_1.mv");
  std::ofstream(dir + "/u_ac_old_1.mv") << "x";
  EXPECT_EQ(DataBaseController::firstFreeOldName(dir + "/u_ac.mv"), dir + "/u_ac_old_2.mv");
}

}  // namespace
}  // namespace tarsel::test
