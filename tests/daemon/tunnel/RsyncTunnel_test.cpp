// An rsync-protocol backup for real: an rsync daemon (module "mervo", with
// authentication) and a TLS server in front of it on the server's port, both
// started here on loopback and ended by pid. The backup manager starts its own
// tunnel (stunnel4) to that server and the engine's rsync client uploads
// through it into the module's folder; with "SKeyL" NO no tunnel runs and the
// engine goes to the plain port 65368. The ports are the product's fixed
// ones, so the test runs in a network of its own (a new network namespace
// with its own loopback), where another run of this suite on the same
// machine can neither hold them nor answer on them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "daemon/managers/TarselRsyncBackupManager.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/daemon/managers/ManagersEndToEnd.h"
#include "tests/daemon/tunnel/RsyncServers.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::ManagersWorld;

bool listening(int port) { return test::isListeningOnLoopback(port); }

class RsyncTunnel : public ::testing::Test {
 protected:
  RsyncTunnel()
      : w(3),
        pki(w.root.at("pki")),
        servers(w.root.at("rsync"), "AccountPassword!", pki.server.chainFile, pki.server.keyFile),
        module(servers.module) {
    // The client's trust: the test CA as the system bundle under the root; the tunnel program where the table names it.
    fs::create_directories(w.root.at("etc/ssl/certs"));
    fs::copy_file(pki.rootFile, w.root.at("etc/ssl/certs/ca-certificates.crt"));
    fs::create_directories(w.root.at("usr/bin"));
    fs::create_symlink("/usr/bin/stunnel4", w.root.at("usr/bin/stunnel4"));

    w.user->setVexloServerIP("localhost");
    w.user->setLoggedUserName("alice");
    w.data->setOperationDetailedType(OnlineBackupOp);
    w.data->setDestinationForEngine("annasmac");
    w.kovra.addSourceFile("/sample/a.txt", "alpha through the tunnel");
    w.kovra.addSourceFile("/sample/deep/b.bin", std::string(70000, 'b'));
    w.writeBackupSet({w.kovra.sourceRoot() + "/sample"});
    ::setenv("KOVRA_RSYNC_DAEMON", "1", 1);
  }
  ~RsyncTunnel() override { ::unsetenv("KOVRA_RSYNC_DAEMON"); }

  test::PrivateNetwork network;  // first: everything below is made inside it
  ManagersWorld w;
  test::TestPki pki;
  test::RsyncServerFiles servers;
  std::string module;
};

TEST_F(RsyncTunnel, UploadsIntoTheModuleThroughTheTunnelOrOnThePlainPort) {
  if (!test::RsyncServers::available()) GTEST_SKIP() << "needs root, rsync and stunnel4 (scripts/install-deps.sh)";
  ASSERT_FALSE(network.broken()) << "the test's own network has no loopback";
  test::RsyncServers running(servers);
  ASSERT_TRUE(running.ready());

  struct Case {
    const char* name;
    std::optional<bool> skeyl;
    const char* port;
  };
  for (const Case& c : {Case{"tunnel", std::nullopt, "43721"}, Case{"SKeyL NO", false, "65368"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(module + "/annasmac");
    fs::remove(w.kovra.logPath());
    w.kovra.openTo(1000, 1000);  // a new log, which anna's engine adds to
    w.writeTunnelPreferences(c.skeyl ? Value::makeDictionary({{"SKeyL", Value(*c.skeyl)}}) : Value::makeDictionary());
    w.counting.status.reset();
    w.counting.completions = 0;
    w.data->setOperationCurrentState(0);
    w.data->setEngineFileCreationState(0);
    w.data->setEnginesProcessingState(0);
    EnumerationManagerOptions options;
    options.enumerationSettings = EnumerationSettings{0, 0, 50, true};
    TarselRsyncBackupManager m(w.services(), options, test::realSpawner());
    w.hookUp(m);
    ASSERT_TRUE(w.run(m, test::request()));
    EXPECT_EQ(*w.counting.status, 0);
    for (const auto& e : w.counting.errors) ADD_FAILURE() << e.errorDescription();
    for (const char* rel : {"/sample/a.txt", "/sample/deep/b.bin"}) {
      EXPECT_EQ(ManagersWorld::contentOf(module + "/annasmac" + w.kovra.sourceRoot() + rel),
                ManagersWorld::contentOf(w.kovra.sourceRoot() + rel))
          << rel;
    }
    const auto runs = w.kovra.invocations();
    ASSERT_FALSE(runs.empty());
    // The options reach the engine in its argument file, not on its command line.
    const std::string engineOptions = runs.front()["options"].dump();
    EXPECT_NE(engineOptions.find(std::string("--port=") + c.port), std::string::npos) << engineOptions;
    EXPECT_EQ(runs.front()["env"].value("RSYNC_PASSWORD", ""), "AccountPassword!");
    // The tunnel ended with the backup; its configuration is gone.
    EXPECT_FALSE(fs::exists(MVLocalizedString("STunnelConfName")));
    EXPECT_FALSE(listening(43721));
  }
}

}  // namespace
}  // namespace tarsel
