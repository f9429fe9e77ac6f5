/*
 * Holds the connection data of one account behind a single mutex. Each accessor takes the lock for
 * one field, getters return copies, and setters move their argument in. Fields are independent: no
 * setter updates another field, so a caller that changes a password or key must also set its
 * encoded form. Two calls in a row are not one step, and another thread may write between them.
 * Derived classes copy a whole record through copyRecordFrom, which expects both records to be
 * locked already.
 */
#include "foundation/users/AccountRecord.h"

#include <utility>

namespace tarsel {

// Takes no lock itself and reads the members directly, since the accessors would lock a mutex the
// caller already holds. A field added to the class must be added here too, or copies keep their
// old value for it.
void AccountRecord::copyRecordFrom(const AccountRecord& other) {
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
  serverIP_ = other.serverIP_;
}

std::string AccountRecord::UserName() const {
  MutexLock lock(mu_);
  // The copy is made while the lock is held. A reference would let the caller read the string
  // after the lock is gone, while a setter changes it.
  return mUserName_;
}
void AccountRecord::setUserName(std::string value) {
  MutexLock lock(mu_);
  // The parameter is already the callee's own string, so only a move happens under the lock.
  mUserName_ = std::move(value);
}
std::string AccountRecord::Password() const {
  MutexLock lock(mu_);
  return mPassword_;
}
void AccountRecord::setPassword(std::string value) {
  MutexLock lock(mu_);
  // EncodedPwd keeps its earlier value until setEncodedPwd is called.
  mPassword_ = std::move(value);
}
std::string AccountRecord::Port() const {
  MutexLock lock(mu_);
  return mPort_;
}
void AccountRecord::setPort(std::string value) {
  MutexLock lock(mu_);
  // Stores the whole option text as given; nothing here adds the "--port=" prefix or checks the
  // number.
  mPort_ = std::move(value);
}
std::string AccountRecord::VexloServerIP() const {
  MutexLock lock(mu_);
  return mVexloServerIP_;
}
void AccountRecord::setVexloServerIP(std::string value) {
  MutexLock lock(mu_);
  mVexloServerIP_ = std::move(value);
}
std::string AccountRecord::WebServerIP() const {
  MutexLock lock(mu_);
  return mWebServerIP_;
}
void AccountRecord::setWebServerIP(std::string value) {
  MutexLock lock(mu_);
  mWebServerIP_ = std::move(value);
}
std::string AccountRecord::PrivateKey() const {
  MutexLock lock(mu_);
  return mPrivateKey_;
}
void AccountRecord::setPrivateKey(std::string value) {
  MutexLock lock(mu_);
  // Neither the default-key flag nor the encoded key follows this change.
  mPrivateKey_ = std::move(value);
}
bool AccountRecord::isDefaultKey() const {
  MutexLock lock(mu_);
  // False until set, so it cannot tell "not a default key" from "not known yet". The other two
  // flags start the same way.
  return isDefaultKey_;
}
void AccountRecord::setISDefaultKey(bool value) {
  MutexLock lock(mu_);
  isDefaultKey_ = value;
}
bool AccountRecord::isVexloUser() const {
  MutexLock lock(mu_);
  return isVexloUser_;
}
void AccountRecord::setVexloUser(bool value) {
  MutexLock lock(mu_);
  isVexloUser_ = value;
}
bool AccountRecord::isBusinessUser() const {
  MutexLock lock(mu_);
  return isBusinessUser_;
}
void AccountRecord::setIsBusinessUser(bool value) {
  MutexLock lock(mu_);
  isBusinessUser_ = value;
}
std::string AccountRecord::LoggedUserName() const {
  MutexLock lock(mu_);
  return mLoggedUserName_;
}
void AccountRecord::setLoggedUserName(std::string value) {
  MutexLock lock(mu_);
  // Kept apart from mUserName_, so the name as entered and the account name can differ.
  mLoggedUserName_ = std::move(value);
}
std::string AccountRecord::LoggedPassword() const {
  MutexLock lock(mu_);
  return mLoggedPassword_;
}
void AccountRecord::setLoggedPassword(std::string value) {
  MutexLock lock(mu_);
  mLoggedPassword_ = std::move(value);
}
std::string AccountRecord::mMPCName() const {
  MutexLock lock(mu_);
  return mMPCName_;
}
void AccountRecord::setMPCName(std::string value) {
  MutexLock lock(mu_);
  mMPCName_ = std::move(value);
}
std::string AccountRecord::EncodedPwd() const {
  MutexLock lock(mu_);
  return mEncodedPwd_;
}
void AccountRecord::setEncodedPwd(std::string value) {
  MutexLock lock(mu_);
  mEncodedPwd_ = std::move(value);
}
std::string AccountRecord::EncodedPrivKey() const {
  MutexLock lock(mu_);
  return mEncodedPrivKey_;
}
void AccountRecord::setEncodedPvtKey(std::string value) {
  MutexLock lock(mu_);
  mEncodedPrivKey_ = std::move(value);
}
std::string AccountRecord::Server1() const {
  MutexLock lock(mu_);
  return mServer1_;
}
void AccountRecord::setServer1Name(std::string value) {
  MutexLock lock(mu_);
  mServer1_ = std::move(value);
}
std::string AccountRecord::mAccountPlanType() const {
  MutexLock lock(mu_);
  return mAccountPlanType_;
}
void AccountRecord::setMAccountPlanType(std::string value) {
  MutexLock lock(mu_);
  mAccountPlanType_ = std::move(value);
}
std::string AccountRecord::serverIP() const {
  MutexLock lock(mu_);
  return serverIP_;
}
void AccountRecord::setServerIP(std::string value) {
  MutexLock lock(mu_);
  // Separate from mVexloServerIP_; setting one address leaves the other alone.
  serverIP_ = std::move(value);
}

}  // namespace tarsel
