#pragma once
// The far side of an rsync-protocol account, for real, on loopback: an rsync
// daemon (module "mervo", authenticated user "alice") on the plain port 65368
// and a TLS server (stunnel4) on the server's port 10900 in front of it, both
// ended by pid when the test ends. The ports are the product's fixed ones, so
// a test that starts them runs in a network of its own (PrivateNetwork).

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/process/Spawner.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::test {

// A program of the test, ended by its pid when the test ends.
class Service {
 public:
  Service(const std::string& program, std::vector<std::string> arguments) {
    SpawnRequest r;
    r.executable = program;
    r.arguments = std::move(arguments);
    auto child = realSpawner().spawn(r);
    if (child.isOk()) child_ = std::move(child).value();
  }
  ~Service() {
    if (!child_) return;
    (void)child_->kill(SIGTERM);
    child_->waitForExit();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  bool started() const { return child_ != nullptr; }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// Moves the calling thread into a new network namespace with its loopback up,
// and back when it goes. Threads and processes started afterwards from this
// thread (the world's queues, the services, the product's tunnel, the engine,
// a daemon it forks) are made inside it, so it must come before any of them.
// Without the right to do so (not root) it changes nothing; the CTest entry's
// RESOURCE_LOCK still keeps the runs of one ctest apart then.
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

// The configuration of both servers in `folder`: the module's folder
// "<folder>/mervo", alice's secret `password`, the TLS server's chain and key.
// `chroot`: the daemon serves the module from a chroot; without it, it cannot
// serve a list (--files-from) below a folder of the module, which every
// restore asks for.
struct RsyncServerFiles {
  std::string folder;
  std::string module;

  RsyncServerFiles(const std::string& where, const std::string& password, const std::string& chainFile,
                   const std::string& keyFile, bool chroot = false)
      : folder(where), module(where + "/mervo") {
    namespace fs = std::filesystem;
    fs::create_directories(module);
    std::ofstream(folder + "/secrets") << "alice:" << password << "\n";
    fs::permissions(folder + "/secrets", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(folder + "/rsyncd.conf") << "use chroot = " << (chroot ? "yes" : "no") << "\n[mervo]\n  path = " << module
                                           << "\n  read only = no\n  auth users = alice\n  secrets file = " << folder
                                           << "/secrets\n  uid = root\n  gid = root\n";
    std::ofstream(folder + "/server.conf") << "foreground = yes\npid =\n[server]\naccept = 127.0.0.1:10900\n"
                                              "connect = 127.0.0.1:65368\ncert = "
                                           << chainFile << "\nkey = " << keyFile << "\n";
  }
};

// The daemon's side of the tunnel under the system root `rootPath`: the test
// CA `caFile` as the system's trust bundle, and the tunnel program where the
// key table names it.
inline void placeTunnelProgramAndTrust(const std::string& rootPath, const std::string& caFile) {
  namespace fs = std::filesystem;
  fs::create_directories(rootPath + "/etc/ssl/certs");
  fs::copy_file(caFile, rootPath + "/etc/ssl/certs/ca-certificates.crt", fs::copy_options::overwrite_existing);
  fs::create_directories(rootPath + "/usr/bin");
  fs::create_symlink("/usr/bin/stunnel4", rootPath + "/usr/bin/stunnel4");
}

// Both servers running, or not started (started() says which).
class RsyncServers {
 public:
  explicit RsyncServers(const RsyncServerFiles& files)
      : rsyncd_("/usr/bin/rsync", {"--daemon", "--no-detach", "--address=127.0.0.1", "--port=65368",
                                   "--config=" + files.folder + "/rsyncd.conf"}),
        server_("/usr/bin/stunnel4", {files.folder + "/server.conf"}) {}
  // Both started and listening within 10 s.
  bool ready() const {
    return rsyncd_.started() && server_.started() &&
           eventually([] { return isListeningOnLoopback(65368) && isListeningOnLoopback(10900); },
                      std::chrono::seconds(10));
  }
  // The programs the servers need are here, and we may bind and switch users.
  static bool available() {
    return ::getuid() == 0 && std::filesystem::exists("/usr/bin/rsync") && std::filesystem::exists("/usr/bin/stunnel4");
  }

 private:
  Service rsyncd_;
  Service server_;
};

}  // namespace tarsel::test
