// The direct runner's TLS tunnel for the engines of an rsync-module account:
// the tunnel program of the key table ("SchedulerSTunnelPath", run where it
// is; nothing is copied into the system's folders), accepting on
// 127.0.0.1:43721 and verifying the server's chain and name. Its
// configuration (0600, it may hold the proxy password) is removed as soon as
// the tunnel listens; the tunnel is ended by its pid.

#include "daemon/two_engine/direct_runner/DirectRunner.h"

#include <filesystem>

#include "daemon/managers/TarselRsyncBackupManager.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {


void DirectRunner::loadUseSSLPreference() {
  const bool useSSL = TunnelPreference::shouldEnableSSL();
  updateState([&](DirectRunnerState& s) { s.mIsUseSSL = useSSL; });
}

void DirectRunner::launchStunnel() {
  const DirectRunnerState s = state();
  if (s.mIsVexloUser) return;
  daemonTrace("Start of launchStunnel  ");
  // A tunnel of an earlier job ends first: one tunnel runs at a time.
  cleanExecutables();
  const SecureTunnel::Files files = SecureTunnel::filesForRestore();
  const SecureTunnel::Configuration configuration =
      TunnelPreference::configurationFor(s.gServerName, SecureTunnel::kBackupAcceptPort, files.pidFile);
  Status started = Status::ok();
  {
    MutexLock lock(tunnelMu_);
    // Replacing the object ends the tunnel it started.
    sslTask_ = std::make_unique<SecureTunnel>(*services_.spawner, clock_);
    started = sslTask_->launch(files, configuration);
  }
  daemonTrace("path_to_stunnel is (" + files.configFile + ") - result is (" + (started.isOk() ? "1" : "0") + ")");
  if (!started.isOk()) daemonTrace(" Unable to start the tunnel (" + started.message() + ")");
  // The tunnel has read its configuration once it listens.
  std::error_code ec;
  std::filesystem::remove(files.configFile, ec);
  daemonTrace("Exit of launchStunnel  ");
}

void DirectRunner::stopStunnel() {
  std::unique_ptr<SecureTunnel> tunnel;
  {
    MutexLock lock(tunnelMu_);
    tunnel = std::move(sslTask_);
  }
  if (tunnel) tunnel->stop();
}

bool DirectRunner::isStunnelRunning() const {
  MutexLock lock(tunnelMu_);
  return sslTask_ && sslTask_->running();
}

}  // namespace tarsel
