#pragma once
// SecureTunnel: the local TLS tunnel of rsync-protocol accounts. The engine
// talks to 127.0.0.1 on the accept port (43721 for backups, 43720 for
// restores); the tunnel program forwards to the server's port 10900 over TLS,
// or through an HTTP proxy when the proxy settings enable one.
//
// The tunnel verifies the server: its chain against the CA bundle of the key
// table ("WebServiceCAFile") and the server's name (or address). It listens on
// the loopback address only. Its configuration holds no line that a value
// could add: a value with a line break is refused and no tunnel starts.
//
// The configuration file and the pid file live in a root-only folder (0700);
// the configuration (0600, it may hold the proxy password) is removed when
// the tunnel ends. The program runs with an argument vector (its configuration
// file alone), output to /dev/null, and is ended by the pid we hold, or by the
// pid of its pid file after that pid's executable was checked.
//
// Threads: one owner; not shared.

#include <memory>
#include <optional>
#include <string>

#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class SecureTunnel {
 public:
  static constexpr int kBackupAcceptPort = 43721;
  static constexpr int kRestoreAcceptPort = 43720;
  static constexpr int kServerPort = 10900;
  static constexpr int kPlainPort = 65368;

  struct Proxy {
    std::string address;
    std::string port;
    std::optional<std::string> userName;  // with the password: the proxy wants credentials
    std::optional<std::string> password;
  };
  struct Configuration {
    std::string pidFile;
    int acceptPort = kBackupAcceptPort;
    std::string serverAddress;  // the account's storage server
    std::string caFile;         // trusted roots for the server's chain
    std::optional<Proxy> proxy;
  };
  struct Files {
    std::string program;     // the tunnel program
    std::string configFile;
    std::string pidFile;
  };

  // The configuration text; an error when a value holds a line break or is empty where required.
  static Result<std::string> configurationText(const Configuration& configuration);
  // The proxy of the machine's proxy settings file ("ProxyEnable" 1), if any.
  static std::optional<Proxy> proxyFromSettingsFile(const std::string& path);
  // The key table's files of the backup tunnel or of the restore tunnel.
  static Files filesForBackup();
  static Files filesForRestore();

  // `clock` paces the wait for the tunnel to listen.
  explicit SecureTunnel(Spawner& spawner, Clock& clock);
  ~SecureTunnel();
  SecureTunnel(const SecureTunnel&) = delete;
  SecureTunnel& operator=(const SecureTunnel&) = delete;

  // Ends an earlier tunnel of the same files, writes the configuration and
  // starts the program, then waits (at most 10 s of the clock) until it
  // listens: its pid file appears once its port is bound. A failure (also a
  // program that ended at once) is returned; the caller then uses the plain port.
  Status launch(const Files& files, const Configuration& configuration);
  // Ends the tunnel this object started and any tunnel named by the pid file
  // (after checking its executable); removes the configuration and pid files.
  void stop();
  // Ends the tunnel named by the pid file of `files`, only when that pid's
  // executable is the tunnel program; removes the pid and configuration files.
  static void stopTunnelOfFiles(const Files& files);
  bool running() const;

 private:
  Spawner& spawner_;
  Clock& clock_;
  std::unique_ptr<ChildProcess> child_;
  std::optional<Files> files_;
};

}  // namespace tarsel
