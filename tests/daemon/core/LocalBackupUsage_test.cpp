// Local-backup usage: the measurement from a fake local database, the usage
// file, the report to the stub account service and the 10-day timer.
#include "daemon/core/local_storage/LocalBackupUsage.h"

#include <filesystem>

#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/core/FakeConsoleUserWorld.h"
#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// The totals a local database would answer, and what it was asked.
struct FakeUsageDatabase : LocalBackupUsageDatabase {
  // The numbers are strings, as the code under test receives them. The tests replace single
  // entries or the whole answer before they measure.
  Value answer = Value::makeDictionary({{"Status", Value("Success")}, {"fileSize", Value("1234")},
                                        {"FileCount", Value("3")}});
  std::vector<std::string> folders;
  Value getProperties(const std::string& folder, const std::string&, bool, const std::string& pathForInfo) override {
    // Folder and info path are joined by a bar, so an entry that ends in "|" shows that the info
    // path was empty.
    folders.push_back(folder + "|" + pathForInfo);
    return answer;
  }
};

// The daemon's files under the test's root.
class FixedUsageFiles final : public LocalUsageFilesService {
 public:
  FixedUsageFiles(std::string markerFolder, std::string statePath)
      : markerFolder_(std::move(markerFolder)), statePath_(std::move(statePath)) {}
  std::string markerFolder() const override { return markerFolder_; }
  std::string multiplePCStatePath() const override { return statePath_; }

 private:
  std::string markerFolder_, statePath_;
};

// Passwords stored in the clear.
class NoUnscramble final : public UnscrambleService {
 public:
  // The password from the login details therefore reaches the form unchanged, and the test can
  // compare it directly.
  std::string decryptedString(const std::string& text) const override { return text; }
};

class LocalBackupUsageTest : public HttpTest {
 protected:
  LocalBackupUsageTest() : clock(VirtualClock::defaultStart()) {
    root_.writeFile("/home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
                    *serializePlist(Value::makeDictionary(
                        {{"TarselUsername", Value("ann")}, {"TarselPassword", Value("p&ss=w rd%")}})));
    // This drive is the front part of the database folder that the tests expect,
    // /media/alice/Backup/TarselLocal/ann/LDB.
    root_.writeFile("/home/alice/.local/share/tarsel/ann/DestinationDrive.txt", "/media/alice/Backup");
    // The account's folder name in this record is what the report sends as host_description.
    root_.writeFile("/var/lib/tarsel/MultiplePCState.plist",
                    *serializePlist(Value::makeDictionary(
                        {{"ann", Value::makeDictionary({{"MultipleMacFolderName", Value("Desk & Co=1")}})}})));
    LocalBackupUsage::Services s;
    s.clock = &clock;
    s.database = database;
    world->home = root_.at("/home/alice");
    // One object answers for both the users and the accounts, so a test changes either through
    // world.
    s.users = world;
    s.accounts = world;
    s.files = std::make_shared<FixedUsageFiles>(root_.at("/home/alice/.local/share/tarsel/ann"),
                                                root_.at("/var/lib/tarsel/MultiplePCState.plist"));
    s.unscramble = std::make_shared<NoUnscramble>();
    usage = std::make_unique<LocalBackupUsage>(s);
    startStub();
  }

  // The wait comes before any check, so that the usage file, the marker and the stub's requests
  // are in their final state when a test looks at them.
  void measure(const std::string& account = "ann") {
    usage->uploadLocalBackupQuotaForUser(account, "alice");
    usage->waitUntilIdle();
  }
  // The marker's presence alone stands for a new local backup, so the file is empty.
  void leaveMarker() { root_.writeFile("/home/alice/.local/share/tarsel/ann/localBackup", ""); }
  std::string usageFile() { return root_.readFile("/home/alice/.local/share/tarsel/ann/LocalDriveUsedSpace.txt"); }

  // The service holds a plain pointer to the clock. Members are destroyed in reverse order, so the
  // clock has to be declared before usage in order to outlive it.
  VirtualClock clock;
  std::shared_ptr<FakeUsageDatabase> database = std::make_shared<FakeUsageDatabase>();
  std::shared_ptr<FakeConsoleUserWorld> world = std::make_shared<FakeConsoleUserWorld>();
  std::unique_ptr<LocalBackupUsage> usage;
};


TEST_F(LocalBackupUsageTest, NewLocalBackupIsReportedOnceWithEveryValueEncoded) {
  leaveMarker();
  measure();
  EXPECT_EQ(usageFile(), "1234");
  ASSERT_EQ(database->folders.size(), 1u);
  EXPECT_EQ(database->folders[0], "/media/alice/Backup/TarselLocal/ann/LDB|");
  Value requests = stub_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.at(0).stringFor("path"), "/cgi-bin/update_local_backup_info.cgi");
  EXPECT_EQ(requests.at(0).stringFor("method"), "POST");
  const Value* form = requests.at(0).get("form");
  ASSERT_TRUE(form);
  // "&" and "=" in a value stay inside that value.
  EXPECT_EQ(form->stringFor("username"), "ann");
  EXPECT_EQ(form->stringFor("password"), "p&ss=w rd%");
  EXPECT_EQ(form->stringFor("host_description"), "Desk & Co=1");
  EXPECT_EQ(form->stringFor("enabled"), "1");
  // The form carries the size with six decimals, whereas the usage file above holds the plain
  // "1234".
  EXPECT_EQ(form->stringFor("quota_used"), "1234.000000");
  // An unencoded "&" in the password or the folder name would split its value and change the
  // number of fields, so the count is checked as well.
  EXPECT_EQ(form->size(), 5u);
  EXPECT_FALSE(root_.exists("/home/alice/.local/share/tarsel/ann/localBackup"));

  measure();  // no new backup: no report
  EXPECT_EQ(stub_->requests().size(), 1u);
}

// Zero is a valid result and is written to the usage file, but it is not reported. The marker
// stays, so the backup still counts as new at a later measurement.
TEST_F(LocalBackupUsageTest, EmptyDatabaseWritesZeroAndKeepsTheMarker) {
  leaveMarker();
  database->answer.set("fileSize", Value("0"));
  measure();
  EXPECT_EQ(usageFile(), "0");
  EXPECT_EQ(stub_->requests().size(), 0u);
  EXPECT_TRUE(root_.exists("/home/alice/.local/share/tarsel/ann/localBackup"));
}

// Negative sizes and a failed answer without any size are no results. One check at the end covers
// all three, since a usage file written by any of them would be found there.
TEST_F(LocalBackupUsageTest, NoResultWritesNothing) {
  for (const char* size : {"-1", "-2"}) {
    database->answer.set("fileSize", Value(size));
    measure();
  }
  database->answer = Value::makeDictionary({{"Status", Value("Failure")}, {"ErrorMssg", Value("no db")}});
  measure();
  EXPECT_FALSE(root_.exists("/home/alice/.local/share/tarsel/ann/LocalDriveUsedSpace.txt"));
}

// The profile's login details name "ann", so another account is turned away before the database is
// asked.
TEST_F(LocalBackupUsageTest, AccountThatIsNotTheProfilesOwnIsNotMeasured) {
  measure("someone-else");
  EXPECT_TRUE(database->folders.empty());
}

TEST_F(LocalBackupUsageTest, DeduplicatingAccountReadsTheDatabaseUnderItsServerRoot) {
  // With this type the path gets the server_root from the account's DeviceInfo.plist and a closing
  // slash: LDB/Mac-1/ in place of LDB.
  world->accountType = 1;
  root_.writeFile("/var/lib/tarsel/users/ann/DeviceInfo.plist",
                  *serializePlist(Value::makeDictionary({{"server_root", Value("Mac-1")}})));
  measure();
  ASSERT_EQ(database->folders.size(), 1u);
  EXPECT_EQ(database->folders[0], "/media/alice/Backup/TarselLocal/ann/LDB/Mac-1/|");
}

TEST_F(LocalBackupUsageTest, FailedUploadHoldsOffTheTimerForTenDays) {
  leaveMarker();
  stub_->script("POST", "/cgi-bin/update_local_backup_info.cgi", Value::makeArray({drop()}));
  measure();
  // The failed report leaves this file in the daemon's own folder, apart from the profile's usage
  // file.
  ASSERT_TRUE(root_.exists("/var/lib/tarsel/LocalBackupUsedSpace.txt"));

  // A fresh marker means that a backup is waiting, so the silence after nine days comes from the
  // hold-off and not from a lack of work.
  leaveMarker();
  clock.advance(std::chrono::hours(24 * 9));
  usage->uploadLocalBackupQuota();
  usage->waitUntilIdle();
  EXPECT_EQ(database->folders.size(), 1u);  // within 10 days: nothing measured

  // 9 + 2 = 11 days have now passed since the failure, which is over the limit, so the timer's
  // call measures again. The stub was scripted to fail one request, and this time the report
  // succeeds.
  clock.advance(std::chrono::hours(24 * 2));
  usage->uploadLocalBackupQuota();
  usage->waitUntilIdle();
  EXPECT_EQ(database->folders.size(), 2u);
  EXPECT_FALSE(root_.exists("/home/alice/.local/share/tarsel/ann/localBackup"));  // reported
}

TEST_F(LocalBackupUsageTest, NumberDescriptions) {
  EXPECT_EQ(LocalBackupUsage::numberDescription(0), "0");
  EXPECT_EQ(LocalBackupUsage::numberDescription(1234), "1234");
  // A fraction is kept, while whole numbers come without a decimal point.
  EXPECT_EQ(LocalBackupUsage::numberDescription(12.5), "12.5");
}

}  // namespace
}  // namespace tarsel::test
