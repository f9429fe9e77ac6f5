// The backup-time index check of the database-fetch manager (the shared
// DedupIndexSyncCheck): before a de-duplicating backup writes any list, the
// engine is asked for every change the server recorded after the last server
// index this user has seen; the changed files and folders are marked to be
// backed up again and dropped from the local copy of the account's server
// database, and a rebuilt server index marks every file.

#include <algorithm>
#include <filesystem>

#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/managers/db_fetch/DedupIndexSyncCheck.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupManager.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {
using State = TarselOperationDataModel;
constexpr const char* kOnline = "Online";
constexpr std::int32_t kCodeUserFolder = 58;
constexpr std::int32_t kCodeProxySetting = 94;
constexpr int kIndexCheckRuns = 3;
}  // namespace

std::string TarselDBFetchBackupManager::indexCheckFolder() const {
  // Beside the operation folder: the daemon's own (root, 0700), never the user's home.
  std::string folder = pathForOperationFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return fs::path(folder).parent_path().string() + "/IntCheckSumLink/";
}

void TarselDBFetchBackupManager::readDeviceInformation() {
  auto user = userObject();
  if (!user || !isSinglePathComponent(user->userName())) return;
  // Root's file: "server_root" and "device_id" of this computer's account.
  const std::string path = fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {user->userName()});
  auto info = readPlistFile(path);
  if (!info || !info.value().isDictionary()) return;
  if (const Value* root = info.value().get("server_root"); root && root->isString()) user->setServerRoot(root->string());
  if (const Value* id = info.value().get("device_id"); id && id->isString()) user->setDeviceID(id->string());
}

void TarselDBFetchBackupManager::createCheckSumTempFilePaths() {
  const std::string folder = indexCheckFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
}

std::string TarselDBFetchBackupManager::fileIndexPath() const {
  auto user = userObject();
  auto account = services().accounts ? services().accounts->byName(profile()) : std::nullopt;
  if (!user || !account || account->home.empty()) return {};
  return fillPlaceholders(MVLocalizedString("FileIndexPathForDedupUser"), {account->home, user->userName()});
}

// The scheduled backup's form of the shared check: no wait between runs, a
// later run on the second port (and on the server's address after a
// name-resolution failure), the operation's own critical table, and the
// changes told to the account's server database as well. The engine runs
// with the profile user's rights, as the backup's own engines do.
DedupIndexSyncCheck TarselDBFetchBackupManager::indexSyncCheck() {
  auto user = userObject();
  auto data = TarselCoreOperationManager::operationData();
  daemon::ProxyController proxy([](const std::string& text) { return MervoExtension::decryptedString(text); });
  proxy.initWithProxyDetailsFilePath(filePathManager().pathForApplicationFile(kCodeProxySetting));
  DedupIndexSyncCheck::Setup s;
  s.clock = &clock();
  s.spawner = options_.spawner;
  s.status = database_.status;
  s.profile = profile();
  s.backupType = kOnline;
  s.executable = MVLocalizedString(TransferEngine::kDedupExecutableKey);
  s.deviceId = user->deviceID();
  s.userName = user->userName();
  s.serverName = user->vexloServerIP();
  s.serverAfterNameFailure = user->serverIP();
  s.portOption = user->port();
  s.laterRunPortOption = engineOption(EngineOption::Port, "4437");
  s.proxyArgument = proxy.proxyArgument();
  s.encodedPwd = user->encodedPwd();
  s.encodedPrivKey = user->encodedPrivKey();
  // The check is run for the profile's user, so the engine runs with that user's rights.
  s.runAs = engineCredentials();
  s.workFolder = indexCheckFolder();
  s.fileIndexPath = fileIndexPath();
  s.lastCreateTimePath = filePathManager().pathForApplicationFile(kCodeUserFolder) + "/LastCreateTime.txt";
  s.owner = services().accounts ? services().accounts->byName(profile()) : std::nullopt;
  s.runs = kIndexCheckRuns;
  s.stopped = [data] {
    return data->operationCurrentState() != State::kStateRunning || data->operationErrorCode() != 0;
  };
  s.cancelled = [data] { return data->operationCurrentState() == State::kStateCancelled; };
  s.critical = [this](const std::string& text) {
    TarselOperationErrorDataModel model;
    model.errorDescriptionForSyncCheckErrors(text);
    if (model.FailureType() != TarselOperationErrorDataModel::kFailureCritical) return false;
    writeTraceWithString(" Error while synch check:" + model.errorDescription() + " ", false);
    if (failOperationWithError(model)) completeOperationProcessing();
    return true;
  };
  s.changesApplied = [this](const std::vector<std::string>& seekIds, const std::vector<std::string>& folders) {
    auto account =
        options_.serverDatabases ? options_.serverDatabases->accountDatabase(userObject()->userName()) : nullptr;
    if (!account) return;
    if (!seekIds.empty()) (void)account->updateRecordsAccountDBForIndexingWithFiles(seekIds, profile(), kOnline);
    if (!folders.empty()) (void)account->updateRecordsInMvfolderAndMvfileForFolderPaths(folders, profile(), kOnline);
  };
  s.trace = [this](const std::string& line, bool error) { writeTraceWithString(line, error); };
  return DedupIndexSyncCheck(std::move(s));
}

bool TarselDBFetchBackupManager::performSyncCheckWithIndexCommand() {
  return indexSyncCheck().performSyncCheckWithIndexCommand();
}

}  // namespace tarsel
