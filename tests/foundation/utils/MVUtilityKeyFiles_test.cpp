// The operations that find their files through the key table, run end to end
// in a temporary system root.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "platform/FakeConsoleUser.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using M = MVUtility;
namespace fs = std::filesystem;

// Gives each test a fresh system root in which alice exists both as a user of that root and in the
// fake account table, and is logged in at the console. The tests then place files where the key
// table expects them.
class MVUtilityKeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // alice gets the uid of the test process, so the overload of getVexloSrvPort without a profile
    // name, which looks up the process's own user, finds her home too.
    root.addUser("alice", ::getuid());
    accounts.add("alice", ::getuid(), home);
    console.set("alice");
    // The slash lets the tests tell the plain machine ID from the remote management form, which
    // leaves it out.
    machine.serial = "C02X/K1AB";
  }
  // Members are initialised in declaration order: home needs root, and appData needs home, so this
  // order has to stay.
  test::TempRoot root;
  std::string home = root.at("/home/alice");
  std::string appData = home + "/.local/share/tarsel";
  FakeAccounts accounts;
  FakeConsoleUser console;
  FakeMachineIdentity machine;
};

TEST_F(MVUtilityKeyFilesTest, ProfileFilesLiveInTheProfilesHome) {
  EXPECT_EQ(M::pathForApplicationFile("alice", accounts), appData + "/LastUserLoginDetails.plist");
  // An unknown profile has no home, and the path is then empty rather than a relative one.
  EXPECT_EQ(M::pathForApplicationFile("nobody", accounts), "");
  // The settings file has not been written yet, so this is the default port.
  EXPECT_EQ(M::getVexloSrvPort("alice", accounts), "443");
  fs::create_directories(appData + "/alice@x.com");
  ASSERT_TRUE(writePlistFile(appData + "/LastUserLoginDetails.plist", Value::makeDictionary({{"vexlosrvrport", "4437"}})));
  EXPECT_EQ(M::getVexloSrvPort("alice", accounts), "4437");
  EXPECT_EQ(M::getVexloSrvPort(accounts), "4437");  // this process's own user

  // Polling is the answer while the account has no LoginDetails.plist; the "yes" stored below
  // turns it off.
  EXPECT_TRUE(M::shouldFollowPollingFlowForUser("alice@x.com", "alice", accounts));
  ASSERT_TRUE(writePlistFile(appData + "/alice@x.com/LoginDetails.plist",
                             Value::makeDictionary({{"remote_manage_websock_server", "yes"}, {"dedup_enabled", "1"}})));
  EXPECT_FALSE(M::shouldFollowPollingFlowForUser("alice@x.com", "alice", accounts));
  EXPECT_TRUE(M::isRealDedupUser("alice@x.com", "alice", accounts));
  EXPECT_TRUE(M::shouldFollowPollingFlowForUser("../x", "alice", accounts));  // not a file name: no file read

  fs::create_directories(appData);
  root.writeFile("/home/alice/.local/share/tarsel/WifiDeviceAddress.txt", std::string(M::kWifiDiskAddress));
  EXPECT_TRUE(M::isTarselWifiDiskForProfile("alice", accounts));
  // bob is not in the account table, so there is no home in which to look for the address file.
  EXPECT_FALSE(M::isTarselWifiDiskForProfile("bob", accounts));
}

TEST_F(MVUtilityKeyFilesTest, DedupFileIndexIsCreatedForTheConsoleUser) {
  fs::create_directories(appData + "/alice@x.com");
  // The first read finds no file, returns "0" and creates the file as a side effect, which the
  // next check relies on.
  EXPECT_EQ(M::getFileIndexForDedupUser("alice@x.com", console, accounts), "0");
  const std::string file = appData + "/alice@x.com/FileIndexForDedupUser.plist";
  ASSERT_TRUE(fs::exists(file));
  ASSERT_TRUE(M::setFileIndexForDedupUser("alice@x.com", "77", console, accounts));
  EXPECT_EQ(M::getFileIndexForDedupUser("alice@x.com", console, accounts), "77");
  // Without a console user there is no home to look in, so the read falls back to "0" although
  // "77" is still on disk, and the write reports failure.
  console.set(std::nullopt);
  EXPECT_EQ(M::getFileIndexForDedupUser("alice@x.com", console, accounts), "0");
  EXPECT_FALSE(M::setFileIndexForDedupUser("alice@x.com", "1", console, accounts));
}

TEST_F(MVUtilityKeyFilesTest, WifiDiskOfTheConsoleUser) {
  fs::create_directories(appData + "/alice@x.com");
  root.writeFile("/home/alice/.local/share/tarsel/alice@x.com/DestinationDrive.txt", "/media/alice/TarselDisk");
  ASSERT_TRUE(writePlistFile(appData + "/WifzUrare.plist", Value::makeDictionary({{"WifzUrare", "TarselDisk"}})));
  EXPECT_TRUE(M::isWifiDiskForUser("alice@x.com", console, accounts));
  EXPECT_FALSE(M::isWifiDiskForUser("bob@x.com", console, accounts));
}

TEST_F(MVUtilityKeyFilesTest, MachineFilesOfTheDaemon) {
  EXPECT_EQ(M::machineID(machine), "C02X/K1AB");
  EXPECT_EQ(M::machineIDForRemoteMange(machine), "C02XK1AB");
  // Once an identifier is stored in the daemon's file it takes precedence over the serial number,
  // which is still set.
  ASSERT_TRUE(writePlistFile(root.at("/var/lib/tarsel/RootMachineInfo.plist"),
                             Value::makeDictionary({{"machineId", "STORED42"}})));
  EXPECT_EQ(M::machineID(machine), "STORED42");

  machine.prettyName = "Studio";
  // The name comes back with a leading slash. The machine's own name serves until the account has
  // an entry with a MultipleMacFolderName, which then replaces it.
  EXPECT_EQ(M::mpcName("alice@x.com", machine), "/Studio");
  ASSERT_TRUE(writePlistFile(root.at("/var/lib/tarsel/MultiplePCState.plist"),
                             Value::makeDictionary({{"alice@x.com", Value::makeDictionary(
                                                                        {{"MultipleMacFolderName", "Office"}})}})));
  EXPECT_EQ(M::mpcName("alice@x.com", machine), "/Office");

  EXPECT_FALSE(M::shouldRetainCoreOperationFiles());
  // Both switches sit in one file as the string "1"; while the file is missing, the answer is
  // false.
  ASSERT_TRUE(writePlistFile(root.at("/var/lib/tarsel/RetainDetails.plist"),
                             Value::makeDictionary({{"ShouldRetainLogs", "1"}, {"ShouldRetainCoreOperationFiles", "1"}})));
  EXPECT_TRUE(M::shouldRetainCoreOperationFiles());
  EXPECT_TRUE(M::shouldRetainLogs());

  machine.model = "Box";
  // Only the model is known, so the summary is a single line without a line break at its end. The
  // same text is written to the daemon's file.
  EXPECT_EQ(M::machineDetails(machine), "Model Name: Box");
  EXPECT_EQ(root.readFile("/var/lib/tarsel/MachineDetails.txt"), "Model Name: Box");
}

TEST_F(MVUtilityKeyFilesTest, RemovedComputerEntriesOfTheProfile) {
  // The record is root's, per profile, outside the home: one the user planted
  // in the home counts for nothing.
  const std::string record = root.at("/var/lib/tarsel/remote/alice/RemoteManageInfo.plist");
  fs::create_directories(fs::path(record).parent_path());
  fs::create_directories(appData);
  // An entry names the account, the profile and the machine. The machine ID is in the form without
  // the slash, C02XK1AB for the serial C02X/K1AB.
  const Value entry = Value::makeDictionary({{"cname", "alice@x.com"}, {"pname", "alice"}, {"mid", "C02XK1AB"}});
  ASSERT_TRUE(writePlistFile(appData + "/RemoteManageInfo.plist", Value::makeArray({entry})));
  EXPECT_FALSE(M::isMachineDeletedForUser("alice@x.com", "alice", accounts, machine));
  ASSERT_TRUE(writePlistFile(record, Value::makeArray({entry})));
  EXPECT_TRUE(M::isMachineDeletedForUser("alice@x.com", "alice", accounts, machine));
  // Removal rewrites the list without the matching entry, so the file stays behind as an empty
  // array, as the last check shows.
  M::removeMachineDeleteEntryForUser("alice@x.com", "alice", accounts, machine);
  EXPECT_FALSE(M::isMachineDeletedForUser("alice@x.com", "alice", accounts, machine));
  EXPECT_EQ(readPlistFile(record)->size(), 0u);
}

TEST_F(MVUtilityKeyFilesTest, LocalDatabaseDownloadMarkers) {
  EXPECT_FALSE(M::isAccountDBDownloadedForUser("alice@x.com"));
  // The database file is already there, but the marker beside it says "downloading", so it must
  // not be used yet. Once the marker is gone, the same file counts as downloaded.
  root.writeFile("/var/lib/tarsel/users/alice@x.com/ServerDB/alice@x.com_account.mv", "db");
  root.writeFile("/var/lib/tarsel/users/alice@x.com/ServerDB/AccountDownload.txt", "downloading");
  EXPECT_FALSE(M::isAccountDBDownloadedForUser("alice@x.com"));  // still downloading
  fs::remove(root.at("/var/lib/tarsel/users/alice@x.com/ServerDB/AccountDownload.txt"));
  EXPECT_TRUE(M::isAccountDBDownloadedForUser("alice@x.com"));
  // The repo database has a file of its own, so a finished account database says nothing about it.
  EXPECT_FALSE(M::isRepoDBDownloadedForUser("alice@x.com"));
  root.writeFile("/var/lib/tarsel/users/alice@x.com/ServerDB/alice@x.com_repo.mv", "db");
  EXPECT_TRUE(M::isRepoDBDownloadedForUser("alice@x.com"));
  EXPECT_FALSE(M::isAccountDBDownloadedForUser("../alice@x.com"));
}

TEST_F(MVUtilityKeyFilesTest, PrivateKeyAndTrustInfoFilesOfAnAccount) {
  const std::string name(M::kPrivateKeyFileName);
  // Key files hold encrypted text and the getter returns it decrypted. The two files get different
  // contents so that the result shows which one was read.
  root.writeFile("/var/lib/tarsel/alice@x.com/" + name, MervoExtension::encryptedString("plain key"));
  root.writeFile("/var/lib/tarsel/alice@x.com/" + name + "ENCL", MervoExtension::encryptedString("encoded key"));
  EXPECT_EQ(M::privateKeyEncodedStringForUser("alice@x.com"), "plain key");
  // The marker file is empty, so its presence alone makes the getter switch to the key file with
  // the ENCL suffix.
  root.writeFile("/var/lib/tarsel/users/alice@x.com/keys/EncKeyENCL", "");
  EXPECT_EQ(M::privateKeyEncodedStringForUser("alice@x.com"), "encoded key");

  fs::create_directories(root.at("/var/lib/tarsel/users/alice@x.com/MacInfo"));
  M::updateTrustInfoForUser("alice@x.com", 0, machine);
  const std::string archive = root.at("/var/lib/tarsel/users/alice@x.com/MacInfo/alice@x.com_sec");
  ASSERT_TRUE(fs::exists(archive));
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; what remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t files = 0;
  // Counting every entry in the folder catches a leftover of whatever name: the archive alone
  // makes one, and a forgotten text file would make two.
  for (const auto& e : fs::directory_iterator(root.at("/var/lib/tarsel/users/alice@x.com/MacInfo"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no text file left behind
  M::updateTrustInfoForUser("../evil", 0, machine);
  EXPECT_FALSE(fs::exists(root.at("/var/lib/tarsel/users/evil_sec")));
}

}  // namespace
}  // namespace tarsel
