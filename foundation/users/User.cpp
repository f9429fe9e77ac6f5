/*
 * Serves the process-wide account record and turns a stored text into a client identity.
 * SaveCertificateIdentityData remembers the text, decodeCertificateData turns it into archive
 * bytes, and getIdentityForCertificate opens those bytes on each call without caching the result.
 * The text must therefore be saved before an identity is asked for.
 */
#include "foundation/users/User.h"

#include <utility>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/settings/SecretSettings.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel {

// C++ runs the initialisation of a local static once, even when several threads make the first
// call together.
User& User::sharedUser() {
  // Deliberately never freed: threads may read it until the process ends.
  static User* user = new User();
  return *user;
}

bool User::keyChainUnlockEnabled() const {
  MutexLock lock(mu_);
  return keyChainUnlockEnabled_;
}
void User::setKeyChainUnlockEnabled(bool value) {
  MutexLock lock(mu_);
  keyChainUnlockEnabled_ = value;
}
namespace {

// The passphrase the deployment's identity archive has always been made with;
// a root-only setting may name another.
constexpr const char* kDefaultIdentityPassphrase = "silver-fox-runs-at-dawn-x";

// Gives 0 to 15 for a digit in either case, so 'a' and 'A' are both 10; -1 marks any other
// character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logAppInterfaceTrace(line, true); }

}  // namespace

// The setting is read before the other overload takes the lock.
void User::SaveCertificateIdentityData() {
  SaveCertificateIdentityData(SecretSettings::value("ClientIdentity", ""));
}

void User::SaveCertificateIdentityData(std::string encodedIdentity) {
  MutexLock lock(mu_);
  encodedIdentity_ = std::move(encodedIdentity);
}

std::vector<std::uint8_t> User::decodeCertificateData() const {
  std::string encoded;
  {
    // The lock covers just the copy, so decoding does not block other users of the record.
    MutexLock lock(mu_);
    encoded = encodedIdentity_;
  }
  std::vector<std::uint8_t> bytes;
  if (encoded.empty()) return bytes;
  const std::string hex = urlEncode::decodePerRequirement(encoded);
  bytes.reserve(hex.size() / 2);
  // The text "4f3" gives one byte, 4 * 16 + 15 = 79; the condition i + 1 < size leaves the last
  // "3" out.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    // A pair that is not hexadecimal cannot be part of an archive.
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

std::optional<ClientIdentity> User::getIdentityForCertificate() const {
  const std::vector<std::uint8_t> archive = decodeCertificateData();
  // An empty result covers both a text that was never saved and one that does not decode.
  if (archive.empty()) {
    appTrace("Failed to unlocked in identity for certificate");
    return std::nullopt;
  }
  auto identity =
      ClientIdentity::fromPkcs12(archive, SecretSettings::value("ClientIdentityPassphrase", kDefaultIdentityPassphrase));
  if (!identity) {
    appTrace("Failed to unlocked in identity for certificate");
    return std::nullopt;
  }
  return std::move(identity).value();
}

}  // namespace tarsel
