/*
 * Writes fresh digests of a key file and a user name beside stored ones, then compares the two
 * sets as text. Call createTempCheckSums() before validateCheckSums(): the latter computes no
 * digest, so without a fresh write it compares whatever an earlier call left.
 */
#include "daemon/core/accounts/EncryptionKeyChecksums.h"

#include <optional>
#include <utility>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel::encryption_key_checksums {

namespace {

std::optional<std::string> readText(const std::string& path) {
  auto r = readWholeFile(path, 1 << 20);
  // A failed read becomes nullopt, which samePair counts as a mismatch.
  if (!r.isOk()) return std::nullopt;
  return r.value();
}

}  // namespace

std::vector<std::string> createTempCheckSums(const std::string& keyPath, const std::string& rootUserFolder,
                                             const std::string& userName) {
  std::vector<std::string> failed;
  if (keyPath.empty() || rootUserFolder.empty()) return failed;
  // The user name becomes a file name inside the root-owned folder: one
  // that could climb out of it is refused, and nothing is written.
  if (!isSinglePathComponent(userName)) return {rootUserFolder + "/" + userName + "temp.chk"};
  const std::string keyDigest = MVUtility::md5HashOfFilePath(keyPath + "ENCL");
  const std::string userDigest = MVUtility::md5HashOfString(userName);
  // With keyPath "/k/a", folder "/r" and user "bob", the targets are "/k/aENCLTEMP.chk" and
  // "/r/bobtemp.chk".
  for (const auto& [path, text] :
       {std::pair{keyPath + "ENCL" + "TEMP.chk", keyDigest},
        std::pair{rootUserFolder + fillPlaceholders("/%@temp.chk", {userName}), userDigest}}) {
    // One failed write does not stop the other, so the caller learns of both.
    if (!writeFileAtomically(path, text, 0600).isOk()) failed.push_back(path);
  }
  return failed;
}

bool validateCheckSums(const std::string& keyPath, const std::string& rootUserFolder, const std::string& userName) {
  if (keyPath.empty() || rootUserFolder.empty() || !isSinglePathComponent(userName)) return false;
  auto samePair = [](const std::string& a, const std::string& b) {
    const auto ta = readText(a);
    const auto tb = readText(b);
    // Two missing files do not count as equal; both must be readable.
    return ta && tb && *ta == *tb;
  };
  return samePair(keyPath + "ENCL.chk", keyPath + "ENCLTEMP.chk") &&
         samePair(rootUserFolder + fillPlaceholders("/%@.chk", {userName}),
                  rootUserFolder + fillPlaceholders("/%@temp.chk", {userName}));
}

}  // namespace tarsel::encryption_key_checksums
