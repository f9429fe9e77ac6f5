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
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::ManagersWorld;

bool listening(int port) { return test::isListeningOnLoopback(port); }

// A program of the test, ended by its pid when the test ends.
class Service {
 public:
  Service(const std::string& program, std::vector<std::string> arguments) {
    SpawnRequest r;
    r.executable = program;
    r.arguments = std::move(arguments);
    auto child = test::realSpawner().spawn(r);
    if (child.isOk()) child_ = std::move(child).value();
  }
  ~Service() {
    if (!child_) return;
    (void)child_->kill(SIGTERM);
    child_->waitForExit();
  }
  bool started() const { return child_ != nullptr; }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// Moves the calling thread into a new network namespace with its loopback up,
// and back when it goes. Threads and processes started afterwards from this
// thread (the world's queues, the services, the product's tunnel, the engine)
// are made inside it, so it must come before any of them. Without the right
// to do so (not root) it changes nothing; the CTest entry's RESOURCE_LOCK
// still keeps the runs of one ctest apart then.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0) {
      lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
      up_ = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  ~PrivateNetwork() {
    if (entered_) (void)::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  // Entered but its loopback could not be brought up: nothing would connect.
  bool broken() const { return entered_ && !up_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  bool up_ = false;
};

class RsyncTunnel : public ::testing::Test {
 protected:
  RsyncTunnel() : w(3), pki(w.root.at("pki")) {
    fs::create_directories(w.root.at("pki"));
    module = w.root.at("rsync/mervo");
    fs::create_directories(module);
    const std::string dir = w.root.at("rsync");
    std::ofstream(dir + "/secrets") << "alice:AccountPassword!\n";
    fs::permissions(dir + "/secrets", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(dir + "/rsyncd.conf") << "use chroot = no\n[mervo]\n  path = " << module
                                        << "\n  read only = no\n  auth users = alice\n  secrets file = " << dir
                                        << "/secrets\n  uid = root\n  gid = root\n";
    std::ofstream(dir + "/server.conf") << "foreground = yes\npid =\n[server]\naccept = 127.0.0.1:10900\n"
                                           "connect = 127.0.0.1:65368\ncert = "
                                        << pki.server.chainFile << "\nkey = " << pki.server.keyFile << "\n";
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

  PrivateNetwork network;  // first: everything below is made inside it
  ManagersWorld w;
  test::TestPki pki;
  std::string module;
};

TEST_F(RsyncTunnel, UploadsIntoTheModuleThroughTheTunnelOrOnThePlainPort) {
  if (getuid() != 0 || !fs::exists("/usr/bin/rsync") || !fs::exists("/usr/bin/stunnel4"))
    GTEST_SKIP() << "needs root, rsync and stunnel4 (scripts/install-deps.sh)";
  ASSERT_FALSE(network.broken()) << "the test's own network has no loopback";
  Service rsyncd("/usr/bin/rsync", {"--daemon", "--no-detach", "--address=127.0.0.1", "--port=65368",
                                    "--config=" + w.root.at("rsync/rsyncd.conf")});
  Service server("/usr/bin/stunnel4", {w.root.at("rsync/server.conf")});
  ASSERT_TRUE(rsyncd.started() && server.started());
  ASSERT_TRUE(test::eventually([] { return listening(65368) && listening(10900); }, std::chrono::seconds(10)));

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
