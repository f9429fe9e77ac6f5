#include "foundation/users/ClientUser.h"

#include <utility>

namespace tarsel {

ClientUser::ClientUser(const ClientUser& other) { *this = other; }

ClientUser& ClientUser::operator=(const ClientUser& other) {
  if (this == &other) return *this;
  MutexLockPair lock(mu_, other.mu_);
  mUserName_ = other.mUserName_;
  mPassword_ = other.mPassword_;
  mPort_ = other.mPort_;
  mVexloServerIP_ = other.mVexloServerIP_;
  mWebServerIP_ = other.mWebServerIP_;
  mPrivateKey_ = other.mPrivateKey_;
  isDefaultKey_ = other.isDefaultKey_;
  isVexloUser_ = other.isVexloUser_;
  isBusinessUser_ = other.isBusinessUser_;
  mLoggedUserName_ = other.mLoggedUserName_;
  mLoggedPassword_ = other.mLoggedPassword_;
  mMPCName_ = other.mMPCName_;
  mEncodedPwd_ = other.mEncodedPwd_;
  mEncodedPrivKey_ = other.mEncodedPrivKey_;
  mServer1_ = other.mServer1_;
  mAccountPlanType_ = other.mAccountPlanType_;
  isSubAccount_ = other.isSubAccount_;
  serverIP_ = other.serverIP_;
  return *this;
}

std::string ClientUser::UserName() const {
  MutexLock lock(mu_);
  return mUserName_;
}
void ClientUser::setUserName(std::string value) {
  MutexLock lock(mu_);
  mUserName_ = std::move(value);
}
std::string ClientUser::Password() const {
  MutexLock lock(mu_);
  return mPassword_;
}
void ClientUser::setPassword(std::string value) {
  MutexLock lock(mu_);
  mPassword_ = std::move(value);
}
std::string ClientUser::Port() const {
  MutexLock lock(mu_);
  return mPort_;
}
void ClientUser::setPort(std::string value) {
  MutexLock lock(mu_);
  mPort_ = std::move(value);
}
std::string ClientUser::VexloServerIP() const {
  MutexLock lock(mu_);
  return mVexloServerIP_;
}
void ClientUser::setVexloServerIP(std::string value) {
  MutexLock lock(mu_);
  mVexloServerIP_ = std::move(value);
}
std::string ClientUser::WebServerIP() const {
  MutexLock lock(mu_);
  return mWebServerIP_;
}
void ClientUser::setWebServerIP(std::string value) {
  MutexLock lock(mu_);
  mWebServerIP_ = std::move(value);
}
std::string ClientUser::PrivateKey() const {
  MutexLock lock(mu_);
  return mPrivateKey_;
}
void ClientUser::setPrivateKey(std::string value) {
  MutexLock lock(mu_);
  mPrivateKey_ = std::move(value);
}
bool ClientUser::isDefaultKey() const {
  MutexLock lock(mu_);
  return isDefaultKey_;
}
void ClientUser::setISDefaultKey(bool value) {
  MutexLock lock(mu_);
  isDefaultKey_ = value;
}
bool ClientUser::isVexloUser() const {
  MutexLock lock(mu_);
  return isVexloUser_;
}
void ClientUser::setVexloUser(bool value) {
  MutexLock lock(mu_);
  isVexloUser_ = value;
}
bool ClientUser::isBusinessUser() const {
  MutexLock lock(mu_);
  return isBusinessUser_;
}
void ClientUser::setIsBusinessUser(bool value) {
  MutexLock lock(mu_);
  isBusinessUser_ = value;
}
std::string ClientUser::LoggedUserName() const {
  MutexLock lock(mu_);
  return mLoggedUserName_;
}
void ClientUser::setLoggedUserName(std::string value) {
  MutexLock lock(mu_);
  mLoggedUserName_ = std::move(value);
}
std::string ClientUser::LoggedPassword() const {
  MutexLock lock(mu_);
  return mLoggedPassword_;
}
void ClientUser::setLoggedPassword(std::string value) {
  MutexLock lock(mu_);
  mLoggedPassword_ = std::move(value);
}
std::string ClientUser::mMPCName() const {
  MutexLock lock(mu_);
  return mMPCName_;
}
void ClientUser::setMPCName(std::string value) {
  MutexLock lock(mu_);
  mMPCName_ = std::move(value);
}
std::string ClientUser::EncodedPwd() const {
  MutexLock lock(mu_);
  return mEncodedPwd_;
}
void ClientUser::setEncodedPwd(std::string value) {
  MutexLock lock(mu_);
  mEncodedPwd_ = std::move(value);
}
std::string ClientUser::EncodedPrivKey() const {
  MutexLock lock(mu_);
  return mEncodedPrivKey_;
}
void ClientUser::setEncodedPvtKey(std::string value) {
  MutexLock lock(mu_);
  mEncodedPrivKey_ = std::move(value);
}
std::string ClientUser::Server1() const {
  MutexLock lock(mu_);
  return mServer1_;
}
void ClientUser::setServer1Name(std::string value) {
  MutexLock lock(mu_);
  mServer1_ = std::move(value);
}
std::string ClientUser::mAccountPlanType() const {
  MutexLock lock(mu_);
  return mAccountPlanType_;
}
void ClientUser::setMAccountPlanType(std::string value) {
  MutexLock lock(mu_);
  mAccountPlanType_ = std::move(value);
}
bool ClientUser::isSubAccount() const {
  MutexLock lock(mu_);
  return isSubAccount_;
}
void ClientUser::setIsSubAccount(bool value) {
  MutexLock lock(mu_);
  isSubAccount_ = value;
}
std::string ClientUser::serverIP() const {
  MutexLock lock(mu_);
  return serverIP_;
}
void ClientUser::setServerIP(std::string value) {
  MutexLock lock(mu_);
  serverIP_ = std::move(value);
}

}  // namespace tarsel
