#pragma once
// TarselRsyncBackupManager: the online backups of rsync-protocol accounts
// (server type 3). The lists come from a walk, as for every enumeration
// backup; what this manager adds is the transport: the engine reaches the
// server's module "mervo" through the local TLS tunnel (port 43721 to the
// server's 10900) or, with the tunnel off ("SKeyL" NO in the daemon
// preferences), directly on port 65368. When the engines keep failing through
// the tunnel, the engines controller relaunches them on the plain port and
// this manager stores "SKeyL" NO and ends the tunnel.
//
// Threads: as TarselEnumerateBackupManager; the tunnel is started on the
// operation's thread and ended at completion or by the fallback (engines
// controller's queue), under the tunnel's own lock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/managers/SecureTunnel.h"
#include "daemon/managers/TarselEnumerateBackupManager.h"

namespace tarsel {

// The tunnel decision and the daemon preference both rsync-protocol managers share.
class TunnelPreference {
 public:
  // "SKeyL" of the daemon's own tunnel preferences ("DaemonTunnelPreferencePath",
  // root-only: the shared daemon preferences are writable by every monitor,
  // and no monitor may switch the tunnel off): absent means the tunnel may be used.
  static bool shouldEnableSSL();
  // Stores "SKeyL" = `enabled` (the file is rewritten atomically, 0600).
  static void storeSSLEnabled(bool enabled);
  // The configuration of a tunnel to the account's server on `acceptPort`.
  static SecureTunnel::Configuration configurationFor(const std::string& serverAddress, int acceptPort,
                                                      const std::string& pidFile);
  // The port option of an rsync-protocol run: `tunnel` started to the
  // server on `acceptPort` when the preference allows it, its port; else
  // (or when it does not start: traced, the engines could only fail) the
  // plain port. `ssl` says which. The caller holds the tunnel's lock.
  static std::string portOptionOverTunnel(SecureTunnel& tunnel, const SecureTunnel::Files& files,
                                          const std::string& serverAddress, int acceptPort, bool& ssl,
                                          const std::function<void(const std::string&)>& trace);
};

class TarselRsyncBackupManager final : public TarselEnumerateBackupManager {
 public:
  TarselRsyncBackupManager(TarselCoreOperationManagerServices services, EnumerationManagerOptions options,
                           Spawner& spawner);
  ~TarselRsyncBackupManager() override;

  void disableSSLAndKillSSLExe() override;
  // The plain-port option table handed to the engines controller for the fallback.
  EngineOptions disableSSLArguments() const;

 protected:
  bool initializeBackupOperation() override;
  void cleanExecutables() override;

 private:
  void checkForSSL();

  std::mutex tunnelMu_;
  SecureTunnel tunnel_;
  EngineOptions disableSSLArguments_;
};

}  // namespace tarsel
