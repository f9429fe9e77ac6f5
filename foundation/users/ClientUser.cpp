#include "foundation/users/ClientUser.h"

#include <utility>

namespace tarsel {

ClientUser::ClientUser(const ClientUser& other) { *this = other; }

ClientUser& ClientUser::operator=(const ClientUser& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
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
  std::lock_guard lock(mu_);
  return mUserName_;
}
void ClientUser::setUserName(std::string value) {
  std::lock_guard lock(mu_);
  mUserName_ = std::move(value);
}
std::string ClientUser::Password() const {
  std::lock_guard lock(mu_);
  return mPassword_;
}
void ClientUser::setPassword(std::string value) {
  std::lock_guard lock(mu_);
  mPassword_ = std::move(value);
}
std::string ClientUser::Port() const {
  std::lock_guard lock(mu_);
  return mPort_;
}
void ClientUser::setPort(std::string value) {
  std::lock_guard lock(mu_);
  mPort_ = std::move(value);
}
std::string ClientUser::VexloServerIP() const {
  std::lock_guard lock(mu_);
  return mVexloServerIP_;
}
void ClientUser::setVexloServerIP(std::string value) {
  std::lock_guard lock(mu_);
  mVexloServerIP_ = std::move(value);
}
std::string ClientUser::WebServerIP() const {
  std::lock_guard lock(mu_);
  return mWebServerIP_;
}
void ClientUser::setWebServerIP(std::string value) {
  std::lock_guard lock(mu_);
  mWebServerIP_ = std::move(value);
}
std::string ClientUser::PrivateKey() const {
  std::lock_guard lock(mu_);
  return mPrivateKey_;
}
void ClientUser::setPrivateKey(std::string value) {
  std::lock_guard lock(mu_);
  mPrivateKey_ = std::move(value);
}
bool ClientUser::isDefaultKey() const {
  std::lock_guard lock(mu_);
  return isDefaultKey_;
}
void ClientUser::setISDefaultKey(bool value) {
  std::lock_guard lock(mu_);
  isDefaultKey_ = value;
}
bool ClientUser::isVexloUser() const {
  std::lock_guard lock(mu_);
  return isVexloUser_;
}
void ClientUser::setVexloUser(bool value) {
  std::lock_guard lock(mu_);
  isVexloUser_ = value;
}
bool ClientUser::isBusinessUser() const {
  std::lock_guard lock(mu_);
  return isBusinessUser_;
}
void ClientUser::setIsBusinessUser(bool value) {
  std::lock_guard lock(mu_);
  isBusinessUser_ = value;
}
std::string ClientUser::LoggedUserName() const {
  std::lock_guard lock(mu_);
  return mLoggedUserName_;
}
void ClientUser::setLoggedUserName(std::string value) {
  std::lock_guard lock(mu_);
  mLoggedUserName_ = std::move(value);
}
std::string ClientUser::LoggedPassword() const {
  std::lock_guard lock(mu_);
  return mLoggedPassword_;
}
void ClientUser::setLoggedPassword(std::string value) {
  std::lock_guard lock(mu_);
  mLoggedPassword_ = std::move(value);
}
std::string ClientUser::mMPCName() const {
  std::lock_guard lock(mu_);
  return mMPCName_;
}
void ClientUser::setMPCName(std::string value) {
  std::lock_guard lock(mu_);
  mMPCName_ = std::move(value);
}
std::string ClientUser::EncodedPwd() const {
  std::lock_guard lock(mu_);
  return mEncodedPwd_;
}
void ClientUser::setEncodedPwd(std::string value) {
  std::lock_guard lock(mu_);
  mEncodedPwd_ = std::move(value);
}
std::string ClientUser::EncodedPrivKey() const {
  std::lock_guard lock(mu_);
  return mEncodedPrivKey_;
}
void ClientUser::setEncodedPvtKey(std::string value) {
  std::lock_guard lock(mu_);
  mEncodedPrivKey_ = std::move(value);
}
std::string ClientUser::Server1() const {
  std::lock_guard lock(mu_);
  return mServer1_;
}
void ClientUser::setServer1Name(std::string value) {
  std::lock_guard lock(mu_);
  mServer1_ = std::move(value);
}
std::string ClientUser::mAccountPlanType() const {
  std::lock_guard lock(mu_);
  return mAccountPlanType_;
}
void ClientUser::setMAccountPlanType(std::string value) {
  std::lock_guard lock(mu_);
  mAccountPlanType_ = std::move(value);
}
bool ClientUser::isSubAccount() const {
  std::lock_guard lock(mu_);
  return isSubAccount_;
}
void ClientUser::setIsSubAccount(bool value) {
  std::lock_guard lock(mu_);
  isSubAccount_ = value;
}
std::string ClientUser::serverIP() const {
  std::lock_guard lock(mu_);
  return serverIP_;
}
void ClientUser::setServerIP(std::string value) {
  std::lock_guard lock(mu_);
  serverIP_ = std::move(value);
}

}  // namespace tarsel
