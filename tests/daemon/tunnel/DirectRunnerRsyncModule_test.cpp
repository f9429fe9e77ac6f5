// The direct runner's engine starts for an rsync-module account, for real: an
// rsync daemon (module "mervo", user "alice") and a TLS server in front of
// it on loopback. Lists written by the test start engine one and engine two;
// their files land in the module byte for byte, straight on the plain port
// or through the runner's tunnel (localhost on the tunnel's accept port). The
// password reaches each engine in its own environment only. The ports are the
// product's fixed ones, so the test runs in a network of its own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "daemon/managers/SecureTunnel.h"
#include "daemon/managers/TarselRsyncBackupManager.h"
#include "tests/daemon/tunnel/RsyncServers.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

class DirectRunnerRsyncModule : public ::testing::Test {
 protected:
  // `chroot`: the daemon serves lists below a folder of the module (restores).
  explicit DirectRunnerRsyncModule(bool chroot = false)
      : pki(w.root.at("pki")),
        servers(w.root.at("rsync"), "AccountPassword!", pki.server.chainFile, pki.server.keyFile, chroot) {
    test::placeTunnelProgramAndTrust(w.root.path(), pki.rootFile);
    w.runner->updateState([](DirectRunnerState& s) {
      s.mIsVexloUser = false;
      s.guserName = "alice";
      s.gServerName = "localhost";
      s.gPasswordString = "AccountPassword!";
    });
  }

  // The runner's tunnel to the TLS server, when a case wants one.
  static std::unique_ptr<SecureTunnel> startTunnel(bool wanted, Spawner& spawner) {
    auto tunnel = std::make_unique<SecureTunnel>(spawner, test::realClock());
    if (!wanted) return tunnel;
    const auto files = SecureTunnel::filesForBackup();
    const Status st = tunnel->launch(
        files, TunnelPreference::configurationFor("localhost", SecureTunnel::kBackupAcceptPort, files.pidFile));
    EXPECT_TRUE(st.isOk()) << st.message();
    return tunnel;
  }

  test::PrivateNetwork network;  // first: everything below is made inside it
  test::DirectRunnerWorld w{{{"KOVRA_RSYNC_DAEMON", "1"}}};
  test::TestPki pki;
  test::RsyncServerFiles servers;
};

TEST_F(DirectRunnerRsyncModule, ListsOfBothEnginesLandInTheModuleThroughTheTunnelOrOnThePlainPort) {
  if (!test::RsyncServers::available()) GTEST_SKIP() << "needs root, rsync and stunnel4 (scripts/install-deps.sh)";
  ASSERT_FALSE(network.broken()) << "the test's own network has no loopback";
  test::RsyncServers running(servers);
  ASSERT_TRUE(running.ready());

  struct Case {
    const char* name;
    bool tunnel;
    const char* port;
  };
  for (const Case& c : {Case{"straight to the module", false, "--port=65368"},
                        Case{"through the tunnel", true, "--port=43721"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(servers.module + w.kovra.sourceRoot());
    fs::remove(w.kovra.logPath());
    w.kovra.openTo(1000, 1000);
    auto tunnel = startTunnel(c.tunnel, w.spawner);
    w.runner->updateState([&](DirectRunnerState& s) { s.mIsUseSSL = c.tunnel; });
    const std::string tag = c.tunnel ? "tunnel" : "plain";
    w.kovra.addSourceFile("/" + tag + "/a.txt", "alpha " + tag);
    w.kovra.addSourceFile("/" + tag + "/deep/b.bin", std::string(70000, 'b'));
    w.kovra.addSourceFile("/" + tag + "/c.txt", "gamma " + tag);
    const std::string src = w.kovra.sourceRoot() + "/" + tag;
    w.runner->fireBackupProcessForEnginge1WithFile(w.writeList(1, {src + "/a.txt", src + "/deep/b.bin"}));
    w.runner->fireBackupProcessForEnginge2WithFile(w.writeList(2, {src + "/c.txt"}));
    ASSERT_TRUE(w.enginesEnd());
    // The engines' runs; each list's quota check before them is a size run of its own.
    std::vector<nlohmann::json> runs;
    ASSERT_TRUE(test::eventually([&] {
      runs.clear();
      for (const auto& run : w.kovra.invocations())
        if (run.value("mode", "") != "size") runs.push_back(run);
      return runs.size() == 2;
    }));
    for (const char* rel : {"/a.txt", "/deep/b.bin", "/c.txt"})
      EXPECT_EQ(test::contentOf(servers.module + src + rel), test::contentOf(src + rel)) << rel;
    for (const auto& run : runs) {
      const std::string options = run["options"].dump();
      EXPECT_NE(options.find(c.port), std::string::npos) << options;
      EXPECT_NE(options.find("\"alice@localhost::mervo\""), std::string::npos) << options;
      EXPECT_EQ(run["env"].value("RSYNC_PASSWORD", ""), "AccountPassword!");
      EXPECT_EQ(run["uid"].get<int>(), 1000);
    }
    EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
    tunnel->stop();
  }
}

class DirectRunnerRsyncModuleRestore : public DirectRunnerRsyncModule {
 protected:
  DirectRunnerRsyncModuleRestore() : DirectRunnerRsyncModule(true) {}
};

// Restore lists (their base folder first) of both engines bring the module's
// files into the folder the user's restore location file names. Through the
// tunnel both address localhost on the accept port of the runner's tunnel,
// which the first engine start starts and the second keeps (a new one would
// cut the first engine's connection). A restore's list is never measured
// against the quota.
TEST_F(DirectRunnerRsyncModuleRestore, ListsOfBothEnginesComeBackThroughTheTunnelOrOnThePlainPort) {
  if (!test::RsyncServers::available()) GTEST_SKIP() << "needs root, rsync and stunnel4 (scripts/install-deps.sh)";
  ASSERT_FALSE(network.broken()) << "the test's own network has no loopback";
  test::RsyncServers running(servers);
  ASSERT_TRUE(running.ready());
  fs::create_directories(servers.module + "/Docs/deep");
  { std::ofstream(servers.module + "/Docs/r1.txt") << "first restored"; }
  { std::ofstream(servers.module + "/Docs/deep/r2.bin") << std::string(50000, 'r'); }
  const std::string target = w.root.at("home/alice/Restores");
  fs::create_directories(target);
  ASSERT_EQ(::chown(target.c_str(), 1000, 1000), 0);
  const std::string locationFile = w.root.at("home/alice/.local/share/tarsel/acct/RestorePath");
  fs::create_directories(fs::path(locationFile).parent_path());
  { std::ofstream(locationFile) << target; }
  w.runner->updateState([](DirectRunnerState& s) { s.isRestore = true; });

  for (const bool viaTunnel : {false, true}) {
    SCOPED_TRACE(viaTunnel ? "through the tunnel" : "straight to the module");
    fs::remove_all(target + "/r1.txt");
    fs::remove_all(target + "/deep");
    fs::remove(w.kovra.logPath());
    w.kovra.openTo(1000, 1000);
    w.runner->updateState([&](DirectRunnerState& s) { s.mIsUseSSL = viaTunnel; });
    w.runner->fireBackupProcessForEnginge1WithFile(w.writeList(1, {"/Docs", "r1.txt"}));
    w.runner->fireBackupProcessForEnginge2WithFile(w.writeList(2, {"/Docs", "deep/r2.bin"}));
    ASSERT_TRUE(w.enginesEnd());
    EXPECT_EQ(test::contentOf(target + "/r1.txt"), "first restored");
    EXPECT_EQ(test::contentOf(target + "/deep/r2.bin"), std::string(50000, 'r'));
    const auto runs = w.kovra.invocations();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
      const std::string options = run["options"].dump();
      EXPECT_NE(options.find(viaTunnel ? "\"--port=43721\"" : "\"--port=65368\""), std::string::npos) << options;
      EXPECT_NE(options.find("\"alice@localhost::mervo/Docs/\""), std::string::npos) << options;
    }
    EXPECT_EQ(w.runner->isStunnelRunning(), viaTunnel);
  }
  std::size_t starts = 0;
  const std::string trace = w.daemonTrace();
  for (auto at = trace.find("Start of launchStunnel"); at != std::string::npos; at = trace.find("Start of launchStunnel", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u);
  w.runner->stopStunnel();
}

}  // namespace
}  // namespace tarsel
