#include "foundation/users/User.h"

#include <utility>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/settings/SecretSettings.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel {

User& User::sharedUser() {
  // Deliberately never freed: threads may read it until the process ends.
  static User* user = new User();
  return *user;
}

std::string User::UserName() const {
  MutexLock lock(mu_);
  return mUserName_;
}
void User::setUserName(std::string value) {
  MutexLock lock(mu_);
  mUserName_ = std::move(value);
}
std::string User::Password() const {
  MutexLock lock(mu_);
  return mPassword_;
}
void User::setPassword(std::string value) {
  MutexLock lock(mu_);
  mPassword_ = std::move(value);
}
std::string User::Port() const {
  MutexLock lock(mu_);
  return mPort_;
}
void User::setPort(std::string value) {
  MutexLock lock(mu_);
  mPort_ = std::move(value);
}
std::string User::VexloServerIP() const {
  MutexLock lock(mu_);
  return mVexloServerIP_;
}
void User::setVexloServerIP(std::string value) {
  MutexLock lock(mu_);
  mVexloServerIP_ = std::move(value);
}
std::string User::WebServerIP() const {
  MutexLock lock(mu_);
  return mWebServerIP_;
}
void User::setWebServerIP(std::string value) {
  MutexLock lock(mu_);
  mWebServerIP_ = std::move(value);
}
std::string User::PrivateKey() const {
  MutexLock lock(mu_);
  return mPrivateKey_;
}
void User::setPrivateKey(std::string value) {
  MutexLock lock(mu_);
  mPrivateKey_ = std::move(value);
}
bool User::isDefaultKey() const {
  MutexLock lock(mu_);
  return isDefaultKey_;
}
void User::setISDefaultKey(bool value) {
  MutexLock lock(mu_);
  isDefaultKey_ = value;
}
bool User::isVexloUser() const {
  MutexLock lock(mu_);
  return isVexloUser_;
}
void User::setVexloUser(bool value) {
  MutexLock lock(mu_);
  isVexloUser_ = value;
}
bool User::isBusinessUser() const {
  MutexLock lock(mu_);
  return isBusinessUser_;
}
void User::setIsBusinessUser(bool value) {
  MutexLock lock(mu_);
  isBusinessUser_ = value;
}
std::string User::LoggedUserName() const {
  MutexLock lock(mu_);
  return mLoggedUserName_;
}
void User::setLoggedUserName(std::string value) {
  MutexLock lock(mu_);
  mLoggedUserName_ = std::move(value);
}
std::string User::LoggedPassword() const {
  MutexLock lock(mu_);
  return mLoggedPassword_;
}
void User::setLoggedPassword(std::string value) {
  MutexLock lock(mu_);
  mLoggedPassword_ = std::move(value);
}
std::string User::mMPCName() const {
  MutexLock lock(mu_);
  return mMPCName_;
}
void User::setMPCName(std::string value) {
  MutexLock lock(mu_);
  mMPCName_ = std::move(value);
}
std::string User::EncodedPwd() const {
  MutexLock lock(mu_);
  return mEncodedPwd_;
}
void User::setEncodedPwd(std::string value) {
  MutexLock lock(mu_);
  mEncodedPwd_ = std::move(value);
}
std::string User::EncodedPrivKey() const {
  MutexLock lock(mu_);
  return mEncodedPrivKey_;
}
void User::setEncodedPvtKey(std::string value) {
  MutexLock lock(mu_);
  mEncodedPrivKey_ = std::move(value);
}
std::string User::Server1() const {
  MutexLock lock(mu_);
  return mServer1_;
}
void User::setServer1Name(std::string value) {
  MutexLock lock(mu_);
  mServer1_ = std::move(value);
}
std::string User::mAccountPlanType() const {
  MutexLock lock(mu_);
  return mAccountPlanType_;
}
void User::setMAccountPlanType(std::string value) {
  MutexLock lock(mu_);
  mAccountPlanType_ = std::move(value);
}
bool User::keyChainUnlockEnabled() const {
  MutexLock lock(mu_);
  return keyChainUnlockEnabled_;
}
void User::setKeyChainUnlockEnabled(bool value) {
  MutexLock lock(mu_);
  keyChainUnlockEnabled_ = value;
}
std::string User::serverIP() const {
  MutexLock lock(mu_);
  return serverIP_;
}
void User::setServerIP(std::string value) {
  MutexLock lock(mu_);
  serverIP_ = std::move(value);
}

namespace {

// The passphrase the deployment's identity archive has always been made with;
// a root-only setting may name another.
constexpr const char* kDefaultIdentityPassphrase = "silver-fox-runs-at-dawn-x";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logAppInterfaceTrace(line, true); }

}  // namespace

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
    MutexLock lock(mu_);
    encoded = encodedIdentity_;
  }
  std::vector<std::uint8_t> bytes;
  if (encoded.empty()) return bytes;
  const std::string hex = urlEncode::decodePerRequirement(encoded);
  bytes.reserve(hex.size() / 2);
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
