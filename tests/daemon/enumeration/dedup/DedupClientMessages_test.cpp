// The client application of a profile hears the enumeration through the
// daemon controller's socket: the scanning start and stop, the counts and one
// report per 500 files found, over a real loopback connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/enumeration/dedup/ControllerDedupHost.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/daemon/enumeration/EnumerationFakes.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

TEST(DedupClientMessages, ReachTheProfilesClientOverTheSocket) {
  ControllerHarness h;
  h.listen();
  installKovra(h.root.path());
  Peer client(h.port());
  ASSERT_TRUE(client.send("PingMessage", dict({{"profileName", Value("alice")},
                                               {"tarselUserName", Value("a@example.com")}})));
  ASSERT_TRUE(eventually([&] { return h.registry->socketOnProfile("alice") != nullptr; }));

  const std::string home = h.root.at("/home/alice");
  for (int i = 0; i < 500; ++i) {
    fs::create_directories(home + "/data");
    std::ofstream(home + "/data/f" + std::to_string(i)) << i;
  }
  fs::permissions(h.root.path(), fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(h.root.path()))
    if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
  fs::create_directories(home + "/.local/share/tarsel/a@example.com");
  ASSERT_TRUE(writePlistFile(home + "/.local/share/tarsel/a@example.com/DedupBackupsetOrder.plist",
                             dict({{"0", Value(home + "/data")}})));
  h.registry->setUserNameType({{"a@example.com", 2}});
  TableAccountInfo info;
  info.set("a@example.com", 2);
  auto db = std::make_shared<DataBaseController>("a@example.com", "alice",
                                                 DataBaseControllerServices(info, *h.accounts, h.clock, &shippedKey));
  db->initializeMainDataBase(true);

  DedupFileEnumeration::Services services;
  services.accounts = h.accounts;
  services.clock = &h.clock;
  services.spawner = &test::realSpawner();
  services.registry = h.registry.get();
  services.objects = std::make_shared<test::FakeProfileObjects>(db);
  EnumerationSettings quick;
  quick.fileDelay = 0;
  quick.folderDelay = 0;
  services.settings = quick;
  // The walk pauses and waits on the harness's clock, and so does its end:
  // time moves from one of its deadlines to the next until the walk is gone.
  BackgroundClockDriver driver(h.clock);
  auto e = std::make_shared<DedupFileEnumeration>(services);
  e->setUserName("a@example.com");
  e->setProfileName("alice");
  e->setMainController(std::make_shared<ControllerDedupHost>(h.controller.get()));

  e->startEnumeration();
  ASSERT_TRUE(eventually([&] { return e->checksumCreationStatus() == 2; }, std::chrono::seconds(20)));

  std::vector<std::string> seen;
  while (auto m = client.receive(std::chrono::milliseconds(500))) {
    const std::string type = m->stringFor("type");
    if (type == "scanningStatus") seen.push_back("scanning " + m->get("data")->stringFor("state"));
    if (type == "UpdateFileCount") seen.push_back("count " + std::to_string(m->get("data")->integerFor("fileCount")));
    if (type == "enumDisplayFile") {
      const Value& data = *m->get("data");
      EXPECT_EQ(data.at(0).stringFor("UserName"), "a@example.com");
      seen.push_back("file " + std::to_string(data.at(1).integerFor("fileCount")));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"scanning start", "count 0", "file 500", "scanning stop", "count 500"}));
  e.reset();
}

TEST(DedupClientMessages, ValidateBackupTimerAsksTheEnumerationServiceWhichCountdownRuns) {
  ControllerHarness h;
  h.fakes.enumeration->countdowns.insert("alice");
  ControllerDedupHost host(h.controller.get());
  // A running countdown is seen, so a finished walk starts no second one.
  EXPECT_TRUE(host.validateBackupTimer("alice"));
  EXPECT_FALSE(host.validateBackupTimer("bob"));
  EXPECT_FALSE(ControllerDedupHost(static_cast<TarselDaemonController*>(nullptr)).validateBackupTimer("alice"));
}

}  // namespace
}  // namespace tarsel::test
