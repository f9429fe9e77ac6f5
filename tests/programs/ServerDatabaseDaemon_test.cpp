// The built TarselDaemon in a sandbox root downloads the server databases of
// a de-duplicating account signed in at a profile: both databases page by
// page through the stand-in engine, at start-up, without any message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "tests/support/Eventually.h"
#include <nlohmann/json.hpp>

#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::eventually;

class ServerDatabaseDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves kovra null and pid at -1; the test body is not run, and TearDown finds
    // nothing to stop.
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    root.addUser("alice", 1000);
    root.setConsoleUser("alice");
    fs::create_directories(root.at("var/lib/tarsel/logs"));
    fs::create_directories(root.at("world"));
    test::installKovra(root.path());
    kovra = std::make_unique<test::KovraWorld>(root.at("world"));
    kovra->exportToProcess();  // the daemon and its engines inherit it
    const std::string support = root.at("home/alice/.local/share/tarsel");
    fs::create_directories(support);
    ASSERT_TRUE(writePlistFile(support + "/LastUserLoginDetails.plist",
                               Value::makeDictionary({{"Username", "a@x.com"},
                                                      {"EPassword", MervoExtension::encryptedString("pw")},
                                                      {"serverName", "backup.example"},
                                                      {"serverIP", "127.0.0.1"}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    // The daemon's own record says a@x.com is bound to alice by a confirmed sign-in.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"alice", Value::makeDictionary({{"account", "a@x.com"},
                                                                                       {"credential", "c"},
                                                                                       {"confirmed", true}})}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    fs::create_directories(root.at("var/lib/tarsel/users/a@x.com"));
    // The first test looks for this id again in the engine's options, as --device-id=DEV-9.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/users/a@x.com/DeviceInfo.plist"),
                               Value::makeDictionary({{"device_id", "DEV-9"}}))
                    .isOk());
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/users/a@x.com/DeduplicationSettings.plist"),
                               Value::makeDictionary({{"deduplicationEnabled", true}}))
                    .isOk());
    // Two files give the paging something to count: the first test expects a page from row 0 and
    // then one from row 2, the last row.
    kovra->addServerFile("a@x.com", "Users/alice/a.txt", "one");
    kovra->addServerFile("a@x.com", "Users/alice/b.txt", "two");
  }
  // Runs after a failed ASSERT too, so no daemon outlives its test. The guard matters: kill with
  // -1, the value before a fork or after a failed one, would signal every process root may reach.
  // Waiting reaps the child before the root is destroyed.
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  // A log that can't be opened adds only its heading, so this can be called at any moment of a
  // failing run.
  std::string traces() const {
    std::string all;
    for (const char* name : {"DaemonTrace.log", "DeduplicationTrace.log"}) {
      std::ifstream in(root.at(std::string("var/lib/tarsel/logs/") + name));
      all += std::string("-- ") + name + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  // Options are compared whole, so "--dedup-search" does not count runs given "--dedup-search2".
  int runsWith(const std::string& option) const {
    int n = 0;
    for (const auto& run : kovra->invocations())
      for (const auto& o : run["options"])
        if (o.get<std::string>() == option) ++n;
    return n;
  }

  // Declared before kovra and so destroyed after it, as kovra's world folder lies inside this
  // root.
  test::TempRoot root;
  std::unique_ptr<test::KovraWorld> kovra;
  pid_t pid = -1;
};

TEST_F(ServerDatabaseDaemon, StartUpDownloadsBothServerDatabasesPageByPage) {
  const std::string program = test::buildDir() + "/TarselDaemon";
  pid = fork();
  // execv returns only when it fails; _exit then ends the child without running the test program's
  // exit handlers or flushing its copied buffers.
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    _exit(121);
  }
  const std::string folder = root.at("var/lib/tarsel/users/a@x.com/ServerDB/");
  // The two missing download files prove nothing alone, as they are also missing before the daemon
  // starts. Together with two runs for each database and the finished account file they mark the
  // end of the download.
  ASSERT_TRUE(eventually([&] {
    return runsWith("--dedup-search") >= 2 && runsWith("--dedup-search2") >= 2 &&
           fs::exists(folder + "a@x.com_account.mv") && !fs::exists(folder + "AccountDownload.txt") &&
           !fs::exists(folder + "RepoDownload.txt");
  }, std::chrono::seconds(60)))
      << kovra->invocations().size() << " runs";
  EXPECT_EQ(runsWith("--rowid=0"), 2);  // the first page of each
  EXPECT_EQ(runsWith("--rowid=2"), 2);  // and the page after the last row
  // Two databases with two pages each make four runs, so a further page for either would fail
  // here.
  EXPECT_EQ(runsWith("--device-id=DEV-9"), 4);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A storage account of the de-duplicating kind (its login details say
// "dedup" "on"): at start-up the daemon asks
// the engine for the account's server index once (the sync check keeps the
// server's rebuild time) and for its last file index.
TEST_F(ServerDatabaseDaemon, StartUpChecksTheServerIndexOfADeDuplicatingStorageAccount) {
  const std::string support = root.at("home/alice/.local/share/tarsel");
  // Unlike the login details from SetUp, these carry "isVexlo" and "dedup"; the same value goes
  // into both files below, so the two records agree.
  Value login = Value::makeDictionary({{"Username", "a@x.com"},
                                      {"EPassword", MervoExtension::encryptedString("pw")},
                                      {"serverName", "backup.example"},
                                      {"serverIP", "127.0.0.1"},
                                      {"isVexlo", true},
                                      {"dedup", "on"}});
  ASSERT_TRUE(writePlistFile(support + "/LastUserLoginDetails.plist", login, PlistFormat::Xml, 0600).isOk());
  fs::create_directories(support + "/a@x.com");
  ASSERT_TRUE(writePlistFile(support + "/a@x.com/LoginDetails.plist", login, PlistFormat::Xml, 0600).isOk());
  const std::string server = kovra->serverRoot() + "/a@x.com";
  fs::create_directories(server);
  {
    // The stream is a temporary, closed at the end of this statement, so the line is written out
    // before the daemon starts. Its last_recreate_time is the value expected at the end in
    // LastCreateTime.txt.
    std::ofstream(server + "/.kovra-appindex")
        << "<item index=\"3\" restype=\"F\" fname=\"/Users/alice/a.txt\" last_recreate_time=\"1700000000\"/>\n";
  }
  const std::string program = test::buildDir() + "/TarselDaemon";
  pid = fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    _exit(121);
  }
  // Waits for both results, the engine's run and the written time, so neither has to come first.
  ASSERT_TRUE(eventually([&] {
    return runsWith("--fileindex-last") >= 1 && fs::exists(support + "/LastCreateTime.txt");
  }, std::chrono::seconds(60)))
      << kovra->invocations().size() << " runs\n"
      << traces();
  // The wait accepts one run or more; these equalities also fail if either request had been
  // repeated by now.
  EXPECT_EQ(runsWith("--app-index64"), 1);
  EXPECT_EQ(runsWith("--fileindex-last"), 1);
  std::ifstream in(support + "/LastCreateTime.txt");
  std::string time;
  std::getline(in, time);
  EXPECT_EQ(time, "1700000000");
}

}  // namespace
}  // namespace tarsel
