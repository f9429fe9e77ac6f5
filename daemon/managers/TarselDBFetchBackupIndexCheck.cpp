// The backup-time index check of the database-fetch manager: before a
// de-duplicating backup writes any list, the engine is asked for every change
// the server recorded after the last server index this user has seen; the
// changed files and folders are marked to be backed up again and dropped
// from the local copy of the account's server database, and a rebuilt server
// index marks every file.

#include <algorithm>
#include <filesystem>

#include "daemon/database/BackupDatabaseAreas.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/managers/TarselDBFetchBackupManager.h"
#include "foundation/engine/DedupFileIndexData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/process/TSCommandExcecuter.h"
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
// This counts runs, not retries after the first. The counter is raised before it is compared, so
// from 0 the failures make it 1, 2 and 3, and the third one gives up.
constexpr int kIndexCheckRuns = 3;

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF, which bytes above 127 become where char is signed.
std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Text made of blanks only gives an empty string. For " 12\n" the first kept position is 1 and the
// last is 2, so substr(1, 2) returns "12".
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

// Trailing slashes go first because parent_path of "/x/op/" is "/x/op", not "/x". With them
// stripped the result is "/x/IntCheckSumLink/". It ends in a slash, so callers append a bare file
// name.
std::string TarselDBFetchBackupManager::indexCheckFolder() const {
  // Beside the operation folder: the daemon's own (root, 0700), never the user's home.
  std::string folder = pathForOperationFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return fs::path(folder).parent_path().string() + "/IntCheckSumLink/";
}

void TarselDBFetchBackupManager::readDeviceInformation() {
  auto user = userObject();
  // The user name becomes part of a path below, so a name holding a separator would select some
  // other file.
  if (!user || !isSinglePathComponent(user->userName())) return;
  // Root's file: "server_root" and "device_id" of this computer's account.
  const std::string path = fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {user->userName()});
  auto info = readPlistFile(path);
  if (!info || !info.value().isDictionary()) return;
  // Each key is taken on its own: a missing or non-string value leaves what the user object
  // already holds. An empty device id later makes performSyncCheckWithIndexCommand return without
  // running the engine.
  if (const Value* root = info.value().get("server_root"); root && root->isString()) user->setServerRoot(root->string());
  if (const Value* id = info.value().get("device_id"); id && id->isString()) user->setDeviceID(id->string());
}

void TarselDBFetchBackupManager::createCheckSumTempFilePaths() {
  const std::string folder = indexCheckFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Set separately because create_directories uses default permissions for a new folder and leaves
  // an existing one as it is.
  if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
}

// Returns an empty path when the user, the account or its home is unknown. Callers must test for
// that before they read or store an index.
std::string TarselDBFetchBackupManager::fileIndexPath() const {
  auto user = userObject();
  auto account = services().accounts ? services().accounts->byName(profile()) : std::nullopt;
  if (!user || !account || account->home.empty()) return {};
  return fillPlaceholders(MVLocalizedString("FileIndexPathForDedupUser"), {account->home, user->userName()});
}

std::string TarselDBFetchBackupManager::storedServerIndex() const {
  const std::string path = fileIndexPath();
  if (path.empty()) return "0";
  // The accounts service can be used without a check here: fileIndexPath gives a non-empty path
  // only after it has found the account through that service.
  return MVUtility::fileIndexAtPath(path, services().accounts->byName(profile()));
}

// Builds the command for one run. Run 0 uses the account's own port and later runs use 4437, so a
// retry also tries another way to the server. The last argument has the form name@server::home/
// with the name in lower case.
std::vector<std::string> TarselDBFetchBackupManager::checksumArgumentsForOutPutFilePath(const std::string& output,
                                                                                        const std::string& error,
                                                                                        int run) {
  auto user = userObject();
  daemon::ProxyController proxy([](const std::string& text) { return MervoExtension::decryptedString(text); });
  proxy.initWithProxyDetailsFilePath(filePathManager().pathForApplicationFile(kCodeProxySetting));
  // Starts with vexloServerIP and changes to serverIP once a run has failed to resolve the host
  // name. The flag stays set for the remaining runs of the loop.
  const std::string server = isDNSRetryError_ ? user->serverIP() : user->vexloServerIP();
  return {"--encode",
          "--xml-output",
          "--search",
          "--file-index64=" + storedServerIndex(),
          "--app-index64",
          "--device-id=" + user->deviceID(),
          "--o=" + output,
          "--e=" + error,
          proxy.proxyArgument(),
          "--password-file=" + user->encodedPwd(),
          "--pvt-key=" + user->encodedPrivKey(),
          run == 0 ? user->port() : std::string("--port=4437"),
          lowercase(user->userName()) + "@" + server + "::home/"};
}

// Returns true when the backup may go on: the answer was handled, the runs were used up and every
// file marked, or there is no device id. It returns false when the operation is no longer running,
// already has an error code, or has met a critical engine error.
bool TarselDBFetchBackupManager::performSyncCheckWithIndexCommand() {
  auto data = TarselCoreOperationManager::operationData();
  auto user = userObject();
  const std::string output = indexCheckFolder() + "indexCheck_OutData-0.txt";
  const std::string errors = indexCheckFolder() + "indexCheck_ErrorData-0.txt";
  for (;;) {
    // Read again before each run, so a cancel between two runs ends the loop without marking any
    // file.
    if (data->operationCurrentState() != State::kStateRunning || data->operationErrorCode() != 0) return false;
    writeTraceWithString("call performSyncCheckWithIndexCommand for creating LastCreateTime.txt ", false);
    if (user->deviceID().empty()) return true;
    std::error_code ec;
    // The outcome is judged from these files, so one left by an earlier run could pass for the
    // result of this one.
    fs::remove(output, ec);
    fs::remove(errors, ec);
    TSCommandExcecuter runner(clock(), *options_.spawner);
    runner.setCommandString(MVLocalizedString(TransferEngine::kDedupExecutableKey));
    runner.shouldShowprogress(false);
    runner.setCommandArguments(checksumArgumentsForOutPutFilePath(output, errors, mSyncCheckRetryCount_));
    runner.setVexloServerIP("");
    runner.setServerIP("");
    std::optional<std::string> taskError;
    (void)runner.excecute(&taskError, nullptr);
    auto errorText = readWholeFile(errors);
    const bool taskFailed = taskError && !taskError->empty();
    // Success needs all three: no task error, an error file that can be read, and nothing in it.
    // An error file that cannot be read therefore counts as a failed run with empty text.
    if (!taskFailed && errorText && errorText.value().empty()) {
      parseIndexResponseForDedupUser(output);
      return true;
    }
    if (taskFailed) {
      writeTraceWithString("Task Error occurred during app index(sync check) command = " + *taskError + "\n", false);
    } else {
      const std::string text = errorText ? errorText.value() : std::string();
      writeTraceWithString("Error occurred during app index(sync check) command = " + text + "\n", false);
      TarselOperationErrorDataModel model;
      model.errorDescriptionForSyncCheckErrors(trimmed(text));
      // Only a critical error ends the operation here. Any other kind falls through to the retry
      // count below.
      if (model.FailureType() == TarselOperationErrorDataModel::kFailureCritical) {
        writeTraceWithString(" Error while synch check:" + model.errorDescription() + " ", false);
        if (failOperationWithError(model)) completeOperationProcessing();
        return false;
      }
      std::string lower = lowercase(text);
      // Takes effect in the next run, when checksumArgumentsForOutPutFilePath picks the other
      // server address.
      if (lower.find("kovra: getaddrinfo") != std::string::npos) isDNSRetryError_ = true;
    }
    if (++mSyncCheckRetryCount_ < kIndexCheckRuns) continue;
    // Given up: every file is backed up again rather than trusting a stale index.
    markEveryFileForBackup();
    return true;
  }
}

void TarselDBFetchBackupManager::markEveryFileForBackup() {
  // The cache copy too: rows an enumeration takes from it would keep "in sync".
  if (!database_.status->resetBackupStatusForAllFilesInCacheDBMvfileForProfile(profile(), kOnline))
    writeTraceWithString("Index check: backup status of the cached files not reset", true);
  const bool ok = database_.status->resetBackupStatusForAllFilesInMvfileForProfile(profile(), kOnline);
  writeTraceWithString("Resetting backup status of all files to 1 as retry count for sync check command execeeded 3 "
                       "(insertedSuccesfully = " +
                           std::to_string(ok ? 1 : 0) + ")\n",
                       false);
}

// Works in two steps: the records are first gathered into lists, then applied to the databases,
// and the new server index is stored last. An empty or unreadable output changes nothing.
void TarselDBFetchBackupManager::parseIndexResponseForDedupUser(const std::string& outputPath) {
  auto text = readWholeFile(outputPath);
  if (!text || text.value().empty()) return;
  auto data = TarselCoreOperationManager::operationData();
  std::vector<std::string> files, folders, seekIds;
  std::optional<std::string> latestIndex;
  bool rebuilt = false;
  const std::string lastCreatePath =
      filePathManager().pathForApplicationFile(kCodeUserFolder) + "/LastCreateTime.txt";
  DedupFileIndexData r;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    // Leaving the loop on a cancel does not skip the steps below. The records read so far are
    // still applied, and the index stored is the last one found among them.
    if (data->operationCurrentState() == State::kStateCancelled) break;
    const auto nl = rest.find('\n');
    // Without a further line feed nl is npos and substr takes the whole rest, so a last line with
    // no line end is read too.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() < 31) continue;
    // One object serves all lines, so fields of the previous record must not carry over into this
    // one.
    r.ClearData();
    if (MVSYNCParser::ParseLineStr(line, r, 0) != 0) {
      writeTraceWithString("Index check: record not understood: " + std::string(line), false);
      continue;
    }
    // An index of "-1" announces a rebuilt server index. Reading can stop, since the reset below
    // covers all files and the gathered lists are no longer used.
    if (r.index.isSet() && r.index.value() == "-1") {
      rebuilt = true;
      break;
    }
    // File names go to the status databases and seek ids to the account's server database, so a
    // file without a seek id is still marked for backup.
    if (r.restype.value() == "F" && !r.fname.value().empty()) {
      files.push_back(r.fname.value());
      if (!r.fullpath_seekid.value().empty()) seekIds.push_back(r.fullpath_seekid.value());
    } else if (r.restype.value() == "D" && !r.fname.value().empty()) {
      folders.push_back(r.fname.value());
    }
    if (r.last_recreate_time.isSet() && !r.last_recreate_time.value().empty()) {
      auto stored = readUntrustedFile(lastCreatePath, 256);
      const std::string previous = stored ? trimmed(stored.value()) : std::string();
      // A stored time that cannot be read is treated like one that compareDates rejects: the new
      // time is written and the index counts as rebuilt. The read is capped at 256 because the
      // file lies in the user's folder.
      if (!stored || !MVUtility::compareDates(previous, r.last_recreate_time.value())) {
        auto account = services().accounts ? services().accounts->byName(profile()) : std::nullopt;
        std::optional<std::pair<uid_t, gid_t>> owner;
        if (account) owner = std::make_pair(account->uid, account->gid);
        if (Status st = writeFileInUserFolder(lastCreatePath, r.last_recreate_time.value(), 0644, owner); !st.isOk())
          writeTraceWithString("LastCreateTime.txt not written: " + st.message(), true);
        rebuilt = true;
      }
    }
    // The last non-empty index wins. The values are not compared, so the order of the records
    // decides.
    if (r.index.isSet() && !r.index.value().empty()) latestIndex = r.index.value();
  }
  if (rebuilt) {
    // A rebuilt index: nothing known about the server can be trusted.
    if (!database_.status->resetBackupStatusForAllFilesInCacheDBMvfileForProfile(profile(), kOnline))
      writeTraceWithString("Index check: backup status of the cached files not reset", true);
    if (!database_.status->resetBackupStatusForAllFilesInMvfileForProfile(profile(), kOnline))
      writeTraceWithString("Index check: backup status of all files not reset", true);
    return;
  }
  if (!latestIndex) return;
  bool applied = true;
  if (!files.empty() || !folders.empty()) {
    std::vector<std::string> folderPaths;
    for (auto f : folders) {
      // Both "docs" and "docs/" become "docs/", so the folder calls below get one form.
      if (f.empty() || f.back() != '/') f += '/';
      folderPaths.push_back(f);
    }
    if (!files.empty()) {
      // The call stands before "&& applied" on purpose. The other way round, one failure would
      // short-circuit the later updates and leave them undone.
      applied = database_.status->updateStatusinDBForFilePaths(files, profile(), kOnline, true) && applied;
      applied = database_.status->updateStatusinCacheDBForFilePaths(files, profile(), kOnline, true) && applied;
    }
    if (!folderPaths.empty()) {
      applied = database_.status->updateBackupStatusInMvfileForFolderPaths(folderPaths, profile(), kOnline) && applied;
      applied = database_.status->updateBackupStatusInCacheDBMvfileForFolderPaths(folderPaths, profile(), kOnline) && applied;
    }
    // The server database updates do not count towards applied. Only the four status updates above
    // decide whether the index moves on.
    if (auto account = options_.serverDatabases ? options_.serverDatabases->accountDatabase(userObject()->userName()) : nullptr) {
      if (!seekIds.empty()) (void)account->updateRecordsAccountDBForIndexingWithFiles(seekIds, profile(), kOnline);
      if (!folderPaths.empty())
        (void)account->updateRecordsInMvfolderAndMvfileForFolderPaths(folderPaths, profile(), kOnline);
    }
  }
  // The index moves on only once what it reported is applied: a failed update
  // is asked for again by the next backup.
  if (!applied) {
    writeTraceWithString("Index check: changes not applied, server index kept at " + storedServerIndex(), true);
    return;
  }
  const std::string path = fileIndexPath();
  if (path.empty() || !MVUtility::setFileIndexAtPath(path, *latestIndex, services().accounts->byName(profile())))
    writeTraceWithString("Index check: server index " + *latestIndex + " not stored", true);
}

}  // namespace tarsel
