/*
 * Runs an rsync backup through a secure tunnel when the stored preference asks for it and the
 * tunnel starts, and over the plain port otherwise. TunnelPreference reads and stores that choice,
 * and turns it into the engine's port option. The manager builds two argument tables from it, one
 * for the plain port and one for the connection actually obtained. tunnelMu_ guards the tunnel's
 * start and its stops.
 */
#include "daemon/managers/TarselRsyncBackupManager.h"

#include <filesystem>

#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

// SSL is on unless the file says otherwise: an unreadable file, one that holds no dictionary or a
// missing key all give true.
bool TunnelPreference::shouldEnableSSL() {
  auto prefs = readPlistFile(MVLocalizedString("DaemonTunnelPreferencePath"));
  if (!prefs.isOk() || !prefs.value().isDictionary()) return true;
  const Value* key = prefs.value().get("SKeyL");
  if (!key) return true;
  return key->asBool();
}

std::string TunnelPreference::portOptionOverTunnel(SecureTunnel& tunnel, const SecureTunnel::Files& files,
                                                   const std::string& serverAddress, int acceptPort, bool& ssl,
                                                   const std::function<void(const std::string&)>& trace) {
  ssl = shouldEnableSSL();
  if (ssl) {
    const Status st = tunnel.launch(files, configurationFor(serverAddress, acceptPort, files.pidFile));
    if (!st.isOk()) {
      trace("The secure tunnel did not start (" + st.message() + "): plain connection");
      // Cleared before the port is chosen below, so the option and the flag returned to the caller
      // agree: a failed launch yields kPlainPort, not an accept port where no tunnel listens.
      ssl = false;
    }
  }
  return engineOption(EngineOption::Port, std::to_string(ssl ? acceptPort : SecureTunnel::kPlainPort));
}

void TunnelPreference::storeSSLEnabled(bool enabled) {
  const std::string path = MVLocalizedString("DaemonTunnelPreferencePath");
  auto prefs = readPlistFile(path);
  // Starts from the stored dictionary so that its other keys survive the rewrite; a new one is
  // used only when none could be read.
  Value dict = prefs.isOk() && prefs.value().isDictionary() ? prefs.value() : Value::makeDictionary();
  dict.set("SKeyL", Value(enabled));
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  (void)writePlistFile(path, dict, PlistFormat::Xml, 0600);
}

SecureTunnel::Configuration TunnelPreference::configurationFor(const std::string& serverAddress, int acceptPort,
                                                               const std::string& pidFile) {
  SecureTunnel::Configuration c;
  c.pidFile = pidFile;
  c.acceptPort = acceptPort;
  c.serverAddress = serverAddress;
  c.caFile = MVLocalizedString("WebServiceCAFile");
  c.proxy = SecureTunnel::proxyFromSettingsFile(underRoot("/ApplicationProxySettingFile.txt"));
  return c;
}

TarselRsyncBackupManager::TarselRsyncBackupManager(TarselCoreOperationManagerServices services,
                                                   EnumerationManagerOptions options, Spawner& spawner)
    : TarselEnumerateBackupManager(std::move(services), std::move(options)), tunnel_(spawner, clock()) {}

TarselRsyncBackupManager::~TarselRsyncBackupManager() {
  std::lock_guard<std::mutex> g(tunnelMu_);
  tunnel_.stop();
}

bool TarselRsyncBackupManager::initializeBackupOperation() {
  initializeBackupDetails();
  // Checked before the engines are hooked up and the tunnel is launched, so an operation already
  // ended by the details step starts neither.
  if (!shouldContinueEngineProcessing()) return false;
  hookUpEngines();
  // The table for the fallback: the plain port, the server's address.
  auto user = userObject();
  const std::string plainPort = engineOption(EngineOption::Port, std::to_string(SecureTunnel::kPlainPort));
  user->setIsSSL(false);
  user->setPort(plainPort);
  setBackupArguments();
  // The plain-port table must be taken here, because checkForSSL changes the user's port and SSL
  // flag.
  disableSSLArguments_ = engineArguments();
  disableSSLArguments_.setText(EngineOption::Port, plainPort);
  checkForSSL();
  // Built a second time so that the engine's arguments follow the port and flag that checkForSSL
  // has just set.
  setBackupArguments();
  enginesController().setEngineArgumentsForRsyncAccountWithDisabledSSl(disableSSLArguments_);
  return true;
}

EngineOptions TarselRsyncBackupManager::disableSSLArguments() const {
  return disableSSLArguments_;
}

void TarselRsyncBackupManager::checkForSSL() {
  auto user = userObject();
  bool ssl = false;
  // Held through the whole launch, so a stop from another thread waits for the launch to finish
  // instead of running in the middle of it.
  std::lock_guard<std::mutex> g(tunnelMu_);
  user->setPort(TunnelPreference::portOptionOverTunnel(
      tunnel_, SecureTunnel::filesForBackup(), user->vexloServerIP(), SecureTunnel::kBackupAcceptPort, ssl,
      [this](const std::string& line) { writeTraceWithString(line, true); }));
  user->setIsSSL(ssl);
}

void TarselRsyncBackupManager::cleanExecutables() {
  std::lock_guard<std::mutex> g(tunnelMu_);
  tunnel_.stop();
}

void TarselRsyncBackupManager::disableSSLAndKillSSLExe() {
  TunnelPreference::storeSSLEnabled(userObject()->isSSL());
  std::lock_guard<std::mutex> g(tunnelMu_);
  tunnel_.stop();
}

}  // namespace tarsel
