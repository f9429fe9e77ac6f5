#pragma once
// AccountRecord: the connection data of one cloud account, the one record
// that both the process-wide User and the per-operation ClientUser are made
// of. Every accessor locks the record, so a read or a write of one field is
// indivisible; any thread may call.

#include <string>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class AccountRecord {
 public:
  // The account user name
  std::string UserName() const;
  void setUserName(std::string value);
  // The account password (never traced)
  std::string Password() const;
  void setPassword(std::string value);
  // The engine's port option text: "--port=" and the storage server port
  std::string Port() const;
  void setPort(std::string value);
  // The storage server address
  std::string VexloServerIP() const;
  void setVexloServerIP(std::string value);
  // The web server address
  std::string WebServerIP() const;
  void setWebServerIP(std::string value);
  // The private encryption key (never traced)
  std::string PrivateKey() const;
  void setPrivateKey(std::string value);
  // The account uses the default encryption key
  bool isDefaultKey() const;
  void setISDefaultKey(bool value);
  // A storage-service account (not an older rsync-protocol one)
  bool isVexloUser() const;
  void setVexloUser(bool value);
  // A business account
  bool isBusinessUser() const;
  void setIsBusinessUser(bool value);
  // The user name as entered at sign-in
  std::string LoggedUserName() const;
  void setLoggedUserName(std::string value);
  // The password as entered at sign-in (never traced)
  std::string LoggedPassword() const;
  void setLoggedPassword(std::string value);
  // This computer's folder name in the account
  std::string mMPCName() const;
  void setMPCName(std::string value);
  // The password in the form handed to the engine (never traced)
  std::string EncodedPwd() const;
  void setEncodedPwd(std::string value);
  // The private key in the form handed to the engine (never traced)
  std::string EncodedPrivKey() const;
  void setEncodedPvtKey(std::string value);
  // The primary server name
  std::string Server1() const;
  void setServer1Name(std::string value);
  // The plan text
  std::string mAccountPlanType() const;
  void setMAccountPlanType(std::string value);
  // The resolved server IP address
  std::string serverIP() const;
  void setServerIP(std::string value);

 protected:
  AccountRecord() = default;
  ~AccountRecord() = default;
  AccountRecord(const AccountRecord&) = delete;
  AccountRecord& operator=(const AccountRecord&) = delete;
  // Copies every field of the record; the caller holds both locks.
  void copyRecordFrom(const AccountRecord& other) TARSEL_REQUIRES(mu_, other.mu_);

  mutable Mutex mu_;

 private:
  std::string mUserName_ TARSEL_GUARDED_BY(mu_);
  std::string mPassword_ TARSEL_GUARDED_BY(mu_);
  std::string mPort_ TARSEL_GUARDED_BY(mu_);
  std::string mVexloServerIP_ TARSEL_GUARDED_BY(mu_);
  std::string mWebServerIP_ TARSEL_GUARDED_BY(mu_);
  std::string mPrivateKey_ TARSEL_GUARDED_BY(mu_);
  bool isDefaultKey_ TARSEL_GUARDED_BY(mu_) = false;
  bool isVexloUser_ TARSEL_GUARDED_BY(mu_) = false;
  bool isBusinessUser_ TARSEL_GUARDED_BY(mu_) = false;
  std::string mLoggedUserName_ TARSEL_GUARDED_BY(mu_);
  std::string mLoggedPassword_ TARSEL_GUARDED_BY(mu_);
  std::string mMPCName_ TARSEL_GUARDED_BY(mu_);
  std::string mEncodedPwd_ TARSEL_GUARDED_BY(mu_);
  std::string mEncodedPrivKey_ TARSEL_GUARDED_BY(mu_);
  std::string mServer1_ TARSEL_GUARDED_BY(mu_);
  std::string mAccountPlanType_ TARSEL_GUARDED_BY(mu_);
  std::string serverIP_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
