// The one-run rebuild of the account database through the stand-in engine:
// the whole index in one run, inserted 4000 at a time while the engine runs,
// the rest at its end; and the rebuilds that cannot start.

#include "daemon/database/server/TSAccountServerDBDownloader.h"

#include <filesystem>

#include "tests/daemon/database/server/ServerDatabaseDownloadTestSupport.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Adds the login details stored under the user's name, which a rebuild needs besides the base
// fixture's last-login record and device file.
class Rebuild : public SignedInAccount {
 protected:
  void SetUp() override {
    SignedInAccount::SetUp();
    writeLoginDetails(Value::makeDictionary({{"Username", "alice"},
                                             {"EPassword", MervoExtension::encryptedString("s3cret-pw")},
                                             {"serverName", "srv.example"},
                                             {"serverIP", "127.0.0.1"}}));
  }
  // Also replaces details written earlier. The password goes in encrypted, yet the engine options
  // are expected to hold it in plain form, so the rebuild must decrypt it.
  void writeLoginDetails(const Value& details) {
    const std::string path = AccountFiles::loginDetailsPath(home_, "alice");
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(AccountFiles::writeAccountDictionary(path, details).isOk()) << path;
  }
};

// With 9000 files there are two full batches of 4000 and a rest of 1000, so both the inserts
// during the run and the final one are exercised.
TEST_F(Rebuild, TheWholeIndexComesInOneRunAndIsInsertedFourThousandAtATime) {
  addServerFiles(9000);
  auto db = database(ServerDatabaseType::Account);
  TSAccountServerDBDownloader rebuild("alice", "anna", services(db));
  ASSERT_TRUE(rebuild.start());
  // No delegate is set here, so the test polls isRunning() before it looks at counts, rows or
  // files.
  ASSERT_TRUE(eventually([&] { return !rebuild.isRunning(); }, std::chrono::seconds(120)));
  EXPECT_EQ(rebuild.insertedBatches(), (std::vector<std::size_t>{4000, 4000, 1000}));
  EXPECT_EQ(rebuild.totalCount(), 9000u);
  EXPECT_EQ(rows(db->accountDBPath(), "SELECT count(*) FROM mvfile")[0], "9000");
  // The run's files and the account's marker are gone.
  EXPECT_FALSE(fs::exists(rebuild.workFolder()));
  EXPECT_FALSE(fs::exists(ServerDatabaseFiles::accountMarkerPath("alice")));
  const auto all = runs();
  // Must stop the test on a mismatch, because all[0] is read next.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(has(all[0], "--search3") && has(all[0], "--dedup-search3"));
  EXPECT_TRUE(has(all[0], "--device-id=DEV-1"));
  EXPECT_TRUE(has(all[0], "--password-file=s3cret-pw"));
  EXPECT_EQ(all[0].back(), "alice@srv.example::home/");
  // The password was found among the options above, which are read from the argument file; the
  // command line itself must not show it.
  EXPECT_EQ(world_->invocations()[0]["argv"].dump().find("s3cret-pw"), std::string::npos);
}

// Takes away one requirement at a time: first the device id is blank while the login details
// exist, then the id is back and the details are removed. Each refusal thus has a single cause,
// and the count of engine runs at the end covers both.
TEST_F(Rebuild, ARebuildWithoutLoginDetailsOrDeviceStartsNoEngine) {
  auto db = database(ServerDatabaseType::Account);
  {
    TSAccountServerDBDownloader rebuild("alice", "anna", services(db));
    writeDeviceId("");
    EXPECT_FALSE(rebuild.start());
  }
  writeDeviceId("DEV-1");
  fs::remove(AccountFiles::loginDetailsPath(home_, "alice"));
  TSAccountServerDBDownloader rebuild("alice", "anna", services(db));
  EXPECT_FALSE(rebuild.start());
  EXPECT_FALSE(rebuild.isRunning());
  EXPECT_EQ(world_->invocationCount(), 0u);
  EXPECT_FALSE(fs::exists(ServerDatabaseFiles::accountMarkerPath("alice")));
}

// Calls argumentsForRebuild directly, so no engine is started. The id "DEV-9" differs from the
// stored "DEV-1", which shows that the parameter is used and not the device file.
TEST_F(Rebuild, TheCommandLineTakesTheKeyOfTheLoginDetailsWhenTheyHoldOne) {
  auto db = database(ServerDatabaseType::Account);
  TSAccountServerDBDownloader rebuild("alice", "anna", services(db));
  const std::string op = ServerDatabaseFiles::operationFolder("alice");
  struct Case {
    const char* name;
    Value details;
    const char* key;
  };
  // Without "encpvtkey" the expected key is the "pk-secret" of engineAccess(); with it, the
  // decrypted "own-key" takes its place. Both spell the user "Alice", while the destination must
  // start with "alice@".
  const Case cases[] = {
      {"the account's stored key",
       Value::makeDictionary({{"Username", "Alice"}, {"EPassword", MervoExtension::encryptedString("pw")},
                              {"serverName", "srv.example"}}),
       "--pvt-key=pk-secret"},
      {"the login details' own key",
       Value::makeDictionary({{"Username", "Alice"}, {"EPassword", MervoExtension::encryptedString("pw")},
                              {"encpvtkey", MervoExtension::encryptedString("own-key")}, {"serverName", "srv.example"}}),
       "--pvt-key=own-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole list, so a moved, added or lost argument fails too; the executable comes
    // first and the destination last.
    EXPECT_EQ(rebuild.argumentsForRebuild(c.details, "DEV-9"),
              (std::vector<std::string>{kovraDedupPath(), "--password-file=pw", c.key, "--xml-output", "--encode",
                                        "--search3", "--dedup-search3", "--port=443", "--temp=" + op,
                                        "--chk-cancel=" + op + "/AccountServerDBRecreation/Search_Cancel.txt", "--file",
                                        "--proxy=", "--device-id=DEV-9", "alice@srv.example::home/"}));
  }
}

}  // namespace
}  // namespace tarsel::test
