// The built TarselDaemon protecting alice's account a@x.com continuously, in
// a sandbox root with the stand-in engine: the kernel's queue of file-system
// events overflows while the daemon is held (events of thousands of files
// elsewhere on the same file system fill it), a file of the backup set is
// changed meanwhile and its own events are among those dropped. The daemon
// reads the overflow mark, walks the backup set again, and the changed file
// still reaches the account's server.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/programs/UsersKeptApartFixture.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::kAlice;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ContinuousProtectionProgram : public test::UsersKeptApartFixture {
 protected:
  void SetUp() override {
    test::UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    ::chmod(root.path().c_str(), 0755);
    fs::create_directories(root.at("world"));
    ::chmod(root.at("world").c_str(), 0755);
    test::installKovra(root.path());
    kovra = std::make_unique<test::KovraWorld>(root.at("world"));
    kovra->exportToProcess();  // the daemon and its engines inherit it
    root.writeFile("etc/machine-info", "PRETTY_HOSTNAME=\"Alice's Laptop\"\n");
    const std::string home = root.at("home/alice");
    const std::string support = home + "/.local/share/tarsel/a@x.com";
    fs::create_directories(support);
    ASSERT_TRUE(writePlistFile(home + "/.local/share/tarsel/LastUserLoginDetails.plist",
                               Value::makeDictionary({{"TarselUsername", Value("a@x.com")}, {"Username", Value("a@x.com")}})));
    ASSERT_TRUE(writePlistFile(support + "/LoginDetails.plist",
                               Value::makeDictionary({{"isVexlo", Value(true)},
                                                      {"Username", Value("a@x.com")},
                                                      {"serverName", Value("backup.example")}})));
    report = kovra->sourceRoot() + kovra->addSourceFile("/Users/alice/report.txt", "quarterly figures");
    folder = fs::path(report).parent_path().string();
    ASSERT_TRUE(writePlistFile(support + "/backupReferenceFile.plist", Value::makeArray({Value(folder)})));
    for (const auto& e : fs::recursive_directory_iterator(kovra->sourceRoot()))
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    ::chmod(kovra->sourceRoot().c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(home)) (void)::lchown(e.path().c_str(), kAlice, kAlice);
    (void)::chown(home.c_str(), kAlice, kAlice);
    kovra->openTo(kAlice, kAlice);
    ASSERT_TRUE(test::aliceSwitchesContinuousProtectionOn());
  }
  void TearDown() override {
    if (daemon > 0) ::kill(daemon, SIGCONT);
    test::UsersKeptApartFixture::TearDown();
  }
  std::string stored() const { return readAll(kovra->serverRoot() + "/a@x.com/home/AlicesLaptop" + report); }

  std::unique_ptr<test::KovraWorld> kovra;
  std::string report;
  std::string folder;
};

TEST_F(ContinuousProtectionProgram, AFileChangedWhileTheEventQueueOverflowsStillReachesTheServer) {
  ASSERT_NE(startDaemon(), 0) << "no port file";
  // Protection watches once its set-up walk is done.
  ASSERT_TRUE(test::eventually([&] { return daemonTrace().find("CDP rescan reported") != std::string::npos; },
                               std::chrono::seconds(60)))
      << daemonTrace();

  // The daemon is held: nothing reads the kernel's queue. Changes of many
  // files outside the backup set (on the same file system) fill it, so the
  // events of the change to the report that follows are dropped.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  const std::string flood = root.at("world/flood");
  fs::create_directories(flood);
  for (int i = 0; i < 40000; ++i) std::ofstream(flood + "/f" + std::to_string(i)) << i;
  std::ofstream(report, std::ios::trunc) << "revised figures";
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);

  ASSERT_TRUE(test::eventually(
      [&] { return daemonTrace().find("File-system events were dropped by the kernel") != std::string::npos; },
      std::chrono::seconds(60)))
      << "the queue did not overflow";
  EXPECT_TRUE(test::eventually([&] { return stored() == "revised figures"; }, std::chrono::seconds(180)))
      << "on the server: \"" << stored() << "\"\n"
      << daemonTrace();
  fs::remove_all(flood);
}

}  // namespace
}  // namespace tarsel
