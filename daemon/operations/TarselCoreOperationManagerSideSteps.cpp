// Two duties beside the engine flow: the extended-attribute upload of Time
// Machine backup folders found in a backup set, and the checksum files that
// let local operations use the default-key option only while the key file and
// the account user name still match their references.
#include "daemon/core/accounts/EncryptionKeyChecksums.h"
#include "daemon/operations/TarselCoreOperationManager.h"
#include "daemon/operations/controllers/TimeMachineAttributes.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/platform_api/MountTable.h"

namespace tarsel {

namespace {

constexpr std::int32_t kCodeRootUserFolder = 59;
constexpr std::int32_t kCodeEncKeyPath = 107;

}  // namespace

// Online operation types fall through here and write no checksum files; only a local backup or
// restore reaches createTempCheckSumsFile.
void TarselCoreOperationManager::createTempFileForOfflineLogin() {
  const auto type = operationData_->operationType();
  if (type == LocalBackup || type == LocalRestore) {
    createTempCheckSumsFile();
  }
}

void TarselCoreOperationManager::createTempCheckSumsFile() {
  // Hands back the paths that could not be written. A failure is traced per path and goes no
  // further, so the caller is not told of it. The three arguments must stay the same as in
  // validateCheckSumsFiles.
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
  // The names cross over here: serverIP takes the account's vexloServerIP, and newServerIP takes
  // its serverIP.
  c.serverIP = u.vexloServerIP();
  c.newServerIP = u.serverIP();
  c.port = u.port();
  c.isVexloUser = true;
  c.isDefaultKey = u.isDefaultKeyAccount();
  c.isLocalBackup = operationData_->operationType() == LocalBackup;
  // A scheduled start passes the fixed word pvtkey; all other start types pass the account's
  // encoded private key.
  c.privateKeyPath = operationData_->operationStartType() == ScheduleStartType ? "pvtkey" : u.encodedPrivKey();
  // The credentials only act as a condition, their content is not used. Without them, or without
  // an accounts table, c.reader keeps its default.
  if (auto credentials = engineCredentials(); credentials && services_.accounts)
    c.reader = services_.accounts->byName(profile_);
  const auto account = accountType();
  // Account types 1 and 2 use the dedup executor and are the only ones for which a device ID is
  // set.
  if (account == 1 || account == 2) {
    c.executorPath = MVLocalizedString("ExecuterPathDedupVexlo");
    c.deviceID = u.deviceID();
  } else {
    c.executorPath = MVLocalizedString("ExecuterPathVexlo");
  }
  manager->setConnection(c);
}

// For a local backup with engine destination "/Volumes/D", mpc name "mac1" and path "/Users/a" the
// result is "/Volumes/D/mac1/Users/a". Other operation types leave out the first part and give
// "/mac1/Users/a". A name that already starts with a slash gets no second one.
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
  time_machine_attributes::Walk walk;
  walk.listRoot = fillPlaceholders("%@/TimeMachine/", {filePathManager_.pathForApplicationFile(kCodeRootUserFolder)});
  walk.backupSet = operationData_->operationSet();
  if (services_.mounts) walk.mountRoots = services_.mounts->mountRoots();
  // The connection must be set before the walk starts, because the walk uploads through this same
  // manager. Without a manager this call does nothing and walk.manager below is null.
  updateBackupManagerAttributes();
  walk.manager = services_.attributeBackupManager.get();
  walk.destination = [this](const std::string& path) { return destinationPathForTimeMachineBackup(path); };
  (void)time_machine_attributes::backupXattributes(walk);
}

}  // namespace tarsel
