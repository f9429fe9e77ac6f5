/*
 * Holds one operation's account settings behind a single mutex and hands them out by value. Every
 * getter locks the record and returns a copy; every setter takes its argument by value and puts it
 * in place under the same lock. Fields are independent: no setter checks its value or updates
 * another field, so related values must each be set by the caller. Two getter calls in a row are
 * two separate locks, and another thread may write in between. Copying the whole record is the way
 * to get values that belong to one moment.
 */
#include "foundation/users/TarselUserData.h"

#include <utility>

namespace tarsel {

// The members first get their defaults, then operator= fills them while holding both locks. Going
// through the assignment keeps one list of fields to maintain.
TarselUserData::TarselUserData(const TarselUserData& other) { *this = other; }

// Copies field by field, leaving out the mutex, which belongs to each record. A field added to the
// class must be added here too, or copies silently carry the default or their old value.
TarselUserData& TarselUserData::operator=(const TarselUserData& other) {
  // Self-assignment has to leave before the lock pair, which would otherwise be given the same
  // mutex twice.
  if (this == &other) return *this;
  // Both records stay locked for the whole copy, so no thread can change the source halfway or
  // read a half-filled target.
  MutexLockPair lock(mu_, other.mu_);
  userName_ = other.userName_;
  password_ = other.password_;
  port_ = other.port_;
  vexloServerIP_ = other.vexloServerIP_;
  webServerIP_ = other.webServerIP_;
  privateKey_ = other.privateKey_;
  loggedUserName_ = other.loggedUserName_;
  loggedPassword_ = other.loggedPassword_;
  mpcName_ = other.mpcName_;
  encodedPwd_ = other.encodedPwd_;
  encodedPrivKey_ = other.encodedPrivKey_;
  server1_ = other.server1_;
  accountPlanType_ = other.accountPlanType_;
  isSubAccount_ = other.isSubAccount_;
  isDefaultKeyAccount_ = other.isDefaultKeyAccount_;
  serverType_ = other.serverType_;
  serverRoot_ = other.serverRoot_;
  deviceID_ = other.deviceID_;
  nickName_ = other.nickName_;
  isSSL_ = other.isSSL_;
  isVexloUser_ = other.isVexloUser_;
  serverIP_ = other.serverIP_;
  return *this;
}

std::string TarselUserData::userName() const {
  MutexLock lock(mu_);
  return userName_;
}
void TarselUserData::setUserName(std::string value) {
  MutexLock lock(mu_);
  userName_ = std::move(value);
}
std::string TarselUserData::password() const {
  MutexLock lock(mu_);
  return password_;
}
void TarselUserData::setPassword(std::string value) {
  MutexLock lock(mu_);
  password_ = std::move(value);
}
// The text is returned exactly as stored; no prefix is added here, so the caller of setPort
// supplies the full "--port=443" form.
std::string TarselUserData::port() const {
  MutexLock lock(mu_);
  return port_;
}
void TarselUserData::setPort(std::string value) {
  MutexLock lock(mu_);
  port_ = std::move(value);
}
std::string TarselUserData::vexloServerIP() const {
  MutexLock lock(mu_);
  return vexloServerIP_;
}
void TarselUserData::setVexloServerIP(std::string value) {
  MutexLock lock(mu_);
  vexloServerIP_ = std::move(value);
}
std::string TarselUserData::webServerIP() const {
  MutexLock lock(mu_);
  return webServerIP_;
}
void TarselUserData::setWebServerIP(std::string value) {
  MutexLock lock(mu_);
  webServerIP_ = std::move(value);
}
std::string TarselUserData::privateKey() const {
  MutexLock lock(mu_);
  return privateKey_;
}
void TarselUserData::setPrivateKey(std::string value) {
  MutexLock lock(mu_);
  privateKey_ = std::move(value);
}
std::string TarselUserData::loggedUserName() const {
  MutexLock lock(mu_);
  return loggedUserName_;
}
void TarselUserData::setLoggedUserName(std::string value) {
  MutexLock lock(mu_);
  loggedUserName_ = std::move(value);
}
std::string TarselUserData::loggedPassword() const {
  MutexLock lock(mu_);
  return loggedPassword_;
}
void TarselUserData::setLoggedPassword(std::string value) {
  MutexLock lock(mu_);
  loggedPassword_ = std::move(value);
}
std::string TarselUserData::mpcName() const {
  MutexLock lock(mu_);
  return mpcName_;
}
void TarselUserData::setMpcName(std::string value) {
  MutexLock lock(mu_);
  mpcName_ = std::move(value);
}
std::string TarselUserData::encodedPwd() const {
  MutexLock lock(mu_);
  return encodedPwd_;
}
// Stored as given. Calling setPassword does not refresh this value, so a caller that changes the
// password must set the encoded form as well.
void TarselUserData::setEncodedPwd(std::string value) {
  MutexLock lock(mu_);
  encodedPwd_ = std::move(value);
}
std::string TarselUserData::encodedPrivKey() const {
  MutexLock lock(mu_);
  return encodedPrivKey_;
}
// Independent of setPrivateKey in the same way: neither setter derives one form from the other.
void TarselUserData::setEncodedPrivKey(std::string value) {
  MutexLock lock(mu_);
  encodedPrivKey_ = std::move(value);
}
std::string TarselUserData::server1() const {
  MutexLock lock(mu_);
  return server1_;
}
void TarselUserData::setServer1(std::string value) {
  MutexLock lock(mu_);
  server1_ = std::move(value);
}
std::string TarselUserData::accountPlanType() const {
  MutexLock lock(mu_);
  return accountPlanType_;
}
void TarselUserData::setAccountPlanType(std::string value) {
  MutexLock lock(mu_);
  accountPlanType_ = std::move(value);
}
bool TarselUserData::isSubAccount() const {
  MutexLock lock(mu_);
  return isSubAccount_;
}
void TarselUserData::setIsSubAccount(bool value) {
  MutexLock lock(mu_);
  isSubAccount_ = value;
}
bool TarselUserData::isDefaultKeyAccount() const {
  MutexLock lock(mu_);
  return isDefaultKeyAccount_;
}
void TarselUserData::setIsDefaultKeyAccount(bool value) {
  MutexLock lock(mu_);
  isDefaultKeyAccount_ = value;
}
std::int32_t TarselUserData::serverType() const {
  MutexLock lock(mu_);
  return serverType_;
}
// Takes any number without a range check; a record that was never given a type answers 0.
void TarselUserData::setServerType(std::int32_t value) {
  MutexLock lock(mu_);
  serverType_ = value;
}
std::string TarselUserData::serverRoot() const {
  MutexLock lock(mu_);
  return serverRoot_;
}
void TarselUserData::setServerRoot(std::string value) {
  MutexLock lock(mu_);
  serverRoot_ = std::move(value);
}
std::string TarselUserData::deviceID() const {
  MutexLock lock(mu_);
  return deviceID_;
}
void TarselUserData::setDeviceID(std::string value) {
  MutexLock lock(mu_);
  deviceID_ = std::move(value);
}
std::string TarselUserData::nickName() const {
  MutexLock lock(mu_);
  return nickName_;
}
void TarselUserData::setNickName(std::string value) {
  MutexLock lock(mu_);
  nickName_ = std::move(value);
}
bool TarselUserData::isSSL() const {
  MutexLock lock(mu_);
  return isSSL_;
}
void TarselUserData::setIsSSL(bool value) {
  MutexLock lock(mu_);
  isSSL_ = value;
}
bool TarselUserData::isVexloUser() const {
  MutexLock lock(mu_);
  return isVexloUser_;
}
void TarselUserData::setIsVexloUser(bool value) {
  MutexLock lock(mu_);
  isVexloUser_ = value;
}
std::string TarselUserData::serverIP() const {
  MutexLock lock(mu_);
  return serverIP_;
}
// Separate from the address kept by setVexloServerIP; setting one leaves the other as it was.
void TarselUserData::setServerIP(std::string value) {
  MutexLock lock(mu_);
  serverIP_ = std::move(value);
}

}  // namespace tarsel
