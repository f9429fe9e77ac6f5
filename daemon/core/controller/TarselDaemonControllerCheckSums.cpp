/*
 * Offers MD5 helpers that pass straight to MVUtility, and writes and checks the temporary
 * checksums of an account. Both checksum methods resolve the same two application paths by code
 * and leave the work to encryption_key_checksums.
 */
#include "daemon/core/controller/TarselDaemonController.h"

#include "daemon/core/accounts/EncryptionKeyChecksums.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

constexpr std::int32_t kCodeEncKeyPath = 111;
constexpr std::int32_t kCodeRootUserFolder = 60;

}  // namespace

std::string TarselDaemonController::md5HashOfFilePath(const std::string& path) {
  return MVUtility::md5HashOfFilePath(path);
}

std::string TarselDaemonController::md5HashOfString(const std::string& text) {
  return MVUtility::md5HashOfString(text);
}

void TarselDaemonController::createTempCheckSums(const std::string& account) const {
  // The helper returns the paths it could not write: an empty result logs nothing, and each failed
  // path gets its own trace. The caller learns of no failure.
  for (const auto& path : encryption_key_checksums::createTempCheckSums(
           paths_.pathForApplicationFile(kCodeEncKeyPath), paths_.pathForApplicationFile(kCodeRootUserFolder), account))
    MVBackupProgressLogger::progressLogger().logDaemonTrace("Unable to write the file:(" + path + ")", true);
}

bool TarselDaemonController::validateCheckSums(const std::string& account) const {
  // The two paths must be passed in the same order as in createTempCheckSums.
  return encryption_key_checksums::validateCheckSums(paths_.pathForApplicationFile(kCodeEncKeyPath),
                                                     paths_.pathForApplicationFile(kCodeRootUserFolder), account);
}

}  // namespace tarsel
