// Two duties beside the engine flow: the extended-attribute upload of Time
// Machine backup folders found in a backup set, and the checksum files that
// let local operations use the default-key option only while the key file and
// the account user name still match their references.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "daemon/operations/EncryptionKeyChecksums.h"
#include "daemon/operations/TarselCoreOperationManager.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kCodeRootUserFolder = 59;
constexpr std::int32_t kCodeEncKeyPath = 107;
constexpr const char* kTimeMachineFolder = "Backups.backupdb";

// The ancestor of `path` whose last component is the Time Machine folder;
// nothing when no component is.
std::optional<std::string> timeMachineAncestor(const std::string& path) {
  fs::path p(path);
  while (!p.empty()) {
    if (p.filename() == kTimeMachineFolder) return p.string();
    if (p == p.root_path()) break;
    p = p.parent_path();
  }
  return std::nullopt;
}

}  // namespace

void TarselCoreOperationManager::createTempFileForOfflineLogin() {
  const auto type = operationData_->operationType();
  if (type == LocalBackup || type == LocalRestore) {
    createTempCheckSumsFile();
  }
}

void TarselCoreOperationManager::createTempCheckSumsFile() {
  const auto failed = encryption_key_checksums::createTempCheckSums(
      filePathManager_.pathForApplicationFile(kCodeEncKeyPath), filePathManager_.pathForApplicationFile(kCodeRootUserFolder),
      userName());
  for (const auto& path : failed) writeTraceWithString("Unable to write the file:(" + path + ")", false);
}

bool TarselCoreOperationManager::validateCheckSumsFiles() {
  return encryption_key_checksums::validateCheckSums(filePathManager_.pathForApplicationFile(kCodeEncKeyPath),
                                                     filePathManager_.pathForApplicationFile(kCodeRootUserFolder),
                                                     userName());
}

void TarselCoreOperationManager::updateBackupManagerAttributes() {
  auto manager = services_.attributeBackupManager;
  if (!manager) return;
  const auto& u = *userObject_;
  TarselXattrBackupManaging::Connection c;
  c.userName = u.userName();
  c.password = u.encodedPwd();
  c.serverIP = u.vexloServerIP();
  c.newServerIP = u.serverIP();
  c.port = u.port();
  c.isVexloUser = true;
  c.isDefaultKey = u.isDefaultKeyAccount();
  c.isLocalBackup = operationData_->operationType() == LocalBackup;
  c.privateKeyPath = operationData_->operationStartType() == ScheduleStartType ? "pvtkey" : u.encodedPrivKey();
  if (auto credentials = engineCredentials(); credentials && services_.accounts)
    c.reader = services_.accounts->byName(profile_);
  const auto account = accountType();
  if (account == 1 || account == 2) {
    c.executorPath = MVLocalizedString("ExecuterPathDedupVexlo");
    c.deviceID = u.deviceID();
  } else {
    c.executorPath = MVLocalizedString("ExecuterPathVexlo");
  }
  manager->setConnection(c);
}

std::string TarselCoreOperationManager::destinationPathForTimeMachineBackup(const std::string& path) const {
  std::string dest;
  if (operationData_->operationType() == LocalBackup) {
    dest = operationData_->destinationForEngine();
  }
  const std::string mpc = userObject_->mpcName();
  if (mpc.empty() || mpc[0] != '/') dest += "/";
  return dest + mpc + path;
}

void TarselCoreOperationManager::initiateTimeMachineBackup() {
  const std::string staging =
      fillPlaceholders("%@/TimeMachine/", {filePathManager_.pathForApplicationFile(kCodeRootUserFolder)});
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  ::chmod(staging.c_str(), 0700);
  updateBackupManagerAttributes();
  auto manager = services_.attributeBackupManager;
  std::string folder = staging;
  int number = 0;
  // Volumes are looked for under the machine's mount roots.
  std::vector<std::string> mountRoots;
  if (services_.mounts) mountRoots = services_.mounts->mountRoots();
  for (const auto& entry : operationData_->operationSet()) {
    std::string path;
    bool onVolume = false;
    for (const auto& rootDir : mountRoots) {
      if (!rootDir.empty() && entry.rfind(rootDir + "/", 0) == 0) onVolume = true;
    }
    if (onVolume && MVUtility::isDirectory(fillPlaceholders("%@/Backups.backupdb", {entry}))) {
      path = fillPlaceholders("%@/Backups.backupdb", {entry});
    } else if (entry.find(kTimeMachineFolder) != std::string::npos) {
      // A name that only contains the folder's name has no such ancestor: nothing to upload.
      auto ancestor = timeMachineAncestor(entry);
      if (!ancestor) continue;
      path = *ancestor;
    } else {
      continue;
    }
    // Each folder is the previous one's path with the next number appended
    // (the first time the staging folder's): 1, 12, 123.
    ++number;
    folder += std::to_string(number);
    if (::mkdir(folder.c_str(), 0700) != 0) {
      MVBackupProgressLogger::progressLogger().logDaemonTrace(fillPlaceholders("Unable to write the file:(%@)", {folder}),
                                                              false);
    }
    if (manager) {
      manager->storeXattributesForTimeMachine(path, folder);
      manager->backupFile(folder, destinationPathForTimeMachineBackup(path));
    }
  }
}

}  // namespace tarsel
