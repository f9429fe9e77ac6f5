/*
 * Runs one engine search below an account's root and passes its output on line by line. The
 * account's server comes from the console profile's last sign-in and its password from the login
 * details file; together with the proxy and port they become the engine's arguments. Output flows
 * from the engine through SyncSearchPieces into the caller's lines while the run is still going. A
 * false result can therefore come after lines were already delivered, and the caller has to
 * discard them.
 */
#include "daemon/cleanup/EngineSyncSearch.h"

#include <unistd.h>

#include "daemon/cleanup/CleanupText.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/search/CommandSearchRun.h"
#include "daemon/local_database/ldb/LDBFiles.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

EngineSyncSearch::EngineSyncSearch(CleanupServices services)
    : services_(std::move(services)), spawner_(&requireService(services_.spawner, "EngineSyncSearch", "a spawner")) {}

bool EngineSyncSearch::syncSearchLines(const std::string& user, const std::string& root, Lines& into) {
  if (!services_.state) return false;
  LDBSharedState& state = *services_.state;
  const auto& s = state.services();
  const std::string profile = s.consoleUserName();
  // Both names become parts of file paths below, so they are checked before the first path is
  // built.
  if (!LDBFiles::isName(user) || !LDBFiles::isName(profile) || !s.accounts) return false;
  const auto entry = s.accounts->byName(profile);
  if (!entry || entry->home.empty()) {
    daemonTrace("Listing search of " + user + ": no local account for the profile " + profile);
    return false;
  }
  const auto login = UserFiles::readDictionary(state.files().lastLoginDetails(profile));
  // A missing sign-in file and a sign-in without this account both give an empty server here, and
  // the next test turns them away together.
  const std::string server = login ? login->stringFor(user) : std::string();
  if (!cleanup::isServerName(server)) {
    daemonTrace("Listing search of " + user + ": no server for the account");
    return false;
  }
  // A missing login details file is no reason to stop: the empty dictionary stands in, and its
  // fields read as absent.
  const Value details =
      UserFiles::readDictionary(fillPlaceholders(s.key("LoginDetailsFilePath"), {entry->home, user}))
          .value_or(Value::makeDictionary({}));

  daemon::ProxyController proxy([](const std::string& v) { return MervoExtension::decryptedString(v); });
  proxy.initWithProxyDetailsFilePath(s.key("ProxySetting"));
  const std::string keyFile = services_.isDefaultKeySetForUser(user) ? std::string()
                                                                     : services_.pvtKeySessionFileForUser(user);
  // The restore search's run of a plain folder, every file below the root.
  CommandSearchRoad road;
  road.vexlo = true;
  road.fileOption = false;
  road.encodedPassword = MervoExtension::decryptedString(details.stringFor("EPassword"));
  road.encodedPrivateKey = keyFile;
  road.port = engineOption(EngineOption::Port, services_.vexloServerPort(profile));
  road.proxy = proxy.proxyArgument();
  road.userName = user;
  road.vexloServerIP = server;
  road.rootPath = root.empty() ? std::string("/") : root;
  std::vector<std::string> args = commandSearchArguments(road);
  // No key or password of the account's own: the option does not go at all.
  std::erase_if(args, [](const std::string& a) {
    // Whole arguments are compared with the bare option, so an option that carries its value in
    // the same argument stays.
    return a == engineOption(EngineOption::PrivateKey) || a == engineOption(EngineOption::PasswordFile);
  });

  TSCommandExcecuter engine(s.clock(), *spawner_);
  engine.setCommandString(standardizePath(s.key("ExecuterPathVexlo")));
  engine.setCommandArguments(args);
  const std::string serverName = details.stringFor("serverName");
  const std::string serverIP = details.stringFor("serverIP");
  // The two belong together: with either one missing, neither is set.
  if (!serverName.empty() && !serverIP.empty()) {
    engine.setVexloServerIP(serverName);
    engine.setServerIP(serverIP);
  }
  // The profile user's rights (a daemon that is not root has only its own).
  if (::geteuid() == 0 && entry->uid != 0) engine.setRunAs(ChildCredentials::forUser(entry->uid, entry->gid, entry->name));
  std::optional<std::string> errorText;
  pid_t pid = 0;
  SyncSearchPieces pieces(into);
  bool completed = false;
  const bool ran = engine.excecuteStreaming([&](std::string_view bytes) { pieces.piece(bytes); },
                                            [&] { pieces.restart(); }, &errorText, &pid, &completed);
  // The key file goes right after the run and before the outcome is looked at, so none of the
  // returns below leaves it behind.
  if (!keyFile.empty()) services_.removePvtKeySessionFile(keyFile);
  if (errorText && !errorText->empty()) {
    daemonTrace("Listing search of " + user + " failed: " + *errorText);
    return false;
  }
  if (!ran) {
    daemonTrace("Listing search of " + user + ": the engine did not start");
    return false;
  }
  // An engine killed or failing without a word leaves a listing cut short.
  if (!completed) {
    daemonTrace("Listing search of " + user + ": the engine did not end its listing");
    return false;
  }
  // Only a completed run gets here, so a last line without a newline is never taken from output
  // that was cut short.
  pieces.end();
  return true;
}

}  // namespace tarsel
