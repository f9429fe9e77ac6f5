// The direct runner's TLS tunnel for real: an rsync daemon behind a TLS
// server on the server's port (the rsync twin's fixture), the runner's tunnel
// (stunnel4 from the key table, run where it is) accepting on 43721. An
// rsync client lists the module through it when the server's chain is
// trusted, and gets nothing when it is not; the configuration is gone once
// the tunnel listens, and the job controls end the tunnel by its pid. The
// ports are the product's fixed ones: the test runs in a network of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/core/controller/OperationCommands.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/keys/MVLocalizedString.h"
#include "tests/daemon/tunnel/RsyncServers.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// The module's listing through the tunnel's port; "" when the client failed.
std::string listThroughTunnel() {
  const std::string command =
      "RSYNC_PASSWORD='AccountPassword!' /usr/bin/rsync --contimeout=10 --timeout=20 --port=43721 "
      "alice@localhost::mervo/ 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  return ::pclose(pipe) == 0 ? out : std::string();
}

class DirectRunnerTunnel : public ::testing::Test {
 protected:
  DirectRunnerTunnel()
      : pki(root.at("pki")), servers(root.at("rsync"), "AccountPassword!", pki.server.chainFile, pki.server.keyFile) {
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    fs::create_directories(root.at("usr/bin"));
    fs::create_symlink("/usr/bin/stunnel4", root.at("usr/bin/stunnel4"));
    std::ofstream(servers.module + "/hello.txt") << "hello";
    SessionLogController::Services logs;
    logs.clock = &test::realClock();
    DirectRunner::Services s;
    s.clock = &test::realClock();
    s.spawner = &test::realSpawner();
    s.job = std::make_shared<test::RunnerJob>(3);
    s.onlineLog = OnlineLogController::make(logs);
    runner = std::make_unique<DirectRunner>(std::move(s));
    OperationCommands::Services c;
    c.clock = &test::realClock();
    commands = std::make_shared<OperationCommands>(std::move(c));
    runner->setJobControls(commands);
    runner->updateState([](DirectRunnerState& st) {
      st.gTarselUserName = "acct";
      st.gServerName = "localhost";
    });
  }

  void trust(const std::string& bundle) {
    fs::create_directories(root.at("etc/ssl/certs"));
    fs::copy_file(bundle, root.at("etc/ssl/certs/ca-certificates.crt"), fs::copy_options::overwrite_existing);
  }

  test::PrivateNetwork network;  // first: everything below is made inside it
  test::TempRoot root;
  test::TestPki pki;
  test::RsyncServerFiles servers;
  std::shared_ptr<OperationCommands> commands;
  std::unique_ptr<DirectRunner> runner;
};

TEST_F(DirectRunnerTunnel, StartsVerifyingTheServerAndIsEndedByItsPid) {
  if (!test::RsyncServers::available()) GTEST_SKIP() << "needs root, rsync and stunnel4 (scripts/install-deps.sh)";
  ASSERT_FALSE(network.broken()) << "the test's own network has no loopback";
  test::RsyncServers running(servers);
  ASSERT_TRUE(running.ready());

  struct Case {
    const char* name;
    bool trusted;
  };
  for (const Case& c : {Case{"trusted chain", true}, Case{"chain of another root", false}}) {
    SCOPED_TRACE(c.name);
    trust(c.trusted ? pki.rootFile : pki.otherRootFile);
    runner->launchStunnel();
    EXPECT_TRUE(runner->isStunnelRunning());
    EXPECT_TRUE(test::isListeningOnLoopback(SecureTunnel::kBackupAcceptPort));
    // Read and gone: it may hold the proxy password.
    EXPECT_FALSE(fs::exists(MVLocalizedString("SchedulerSTunnelConfName")));
    EXPECT_TRUE(fs::exists(MVLocalizedString("SchedulerSTunnelPIDName")));
    const std::string listing = listThroughTunnel();
    if (c.trusted) EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
    else EXPECT_EQ(listing, "");
    // The job controls end the tunnel by the pid of its pid file.
    commands->cleanExecutables();
    EXPECT_TRUE(test::eventually([] { return !test::isListeningOnLoopback(SecureTunnel::kBackupAcceptPort); },
                           std::chrono::seconds(10)));
    EXPECT_TRUE(test::eventually([&] { return !runner->isStunnelRunning(); }, std::chrono::seconds(10)));
  }
  // A new start ends the tunnel of the one before: one tunnel at a time.
  trust(pki.rootFile);
  runner->launchStunnel();
  runner->launchStunnel();
  EXPECT_NE(listThroughTunnel().find("hello.txt"), std::string::npos);
  runner->stopStunnel();
  EXPECT_TRUE(test::eventually([] { return !test::isListeningOnLoopback(SecureTunnel::kBackupAcceptPort); },
                         std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tarsel
