#pragma once
// TarselUserData: the account data of one operation, filled by the core
// operation controller from the profile's login details and handed to the
// managers and engine-option builders.
//
// Thread safety: every accessor locks the record; any thread may call.

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class TarselUserData {
 public:
  TarselUserData() = default;
  TarselUserData(const TarselUserData& other);
  TarselUserData& operator=(const TarselUserData& other);

  // Account user name
  std::string userName() const;
  void setUserName(std::string value);
  // Account password (never traced)
  std::string password() const;
  void setPassword(std::string value);
  // "--port=" and the storage server port
  std::string port() const;
  void setPort(std::string value);
  // Storage server address
  std::string vexloServerIP() const;
  void setVexloServerIP(std::string value);
  // Web server address
  std::string webServerIP() const;
  void setWebServerIP(std::string value);
  // Private encryption key (never traced)
  std::string privateKey() const;
  void setPrivateKey(std::string value);
  // User name as entered at sign-in
  std::string loggedUserName() const;
  void setLoggedUserName(std::string value);
  // Password as entered at sign-in (never traced)
  std::string loggedPassword() const;
  void setLoggedPassword(std::string value);
  // This computer's folder name in the account
  std::string mpcName() const;
  void setMpcName(std::string value);
  // Password in the form handed to the engine (never traced)
  std::string encodedPwd() const;
  void setEncodedPwd(std::string value);
  // Private key in the form handed to the engine (never traced)
  std::string encodedPrivKey() const;
  void setEncodedPrivKey(std::string value);
  // Primary server name
  std::string server1() const;
  void setServer1(std::string value);
  // Plan text
  std::string accountPlanType() const;
  void setAccountPlanType(std::string value);
  // Sub-account of an administrator's account
  bool isSubAccount() const;
  void setIsSubAccount(bool value);
  // The account uses the default encryption key
  bool isDefaultKeyAccount() const;
  void setIsDefaultKeyAccount(bool value);
  // 0 storage service, 1 de-duplicating, 3 rsync protocol
  std::int32_t serverType() const;
  void setServerType(std::int32_t value);
  // The account's root folder on the server
  std::string serverRoot() const;
  void setServerRoot(std::string value);
  // This computer's device identifier in the account
  std::string deviceID() const;
  void setDeviceID(std::string value);
  // This computer's nickname in the account
  std::string nickName() const;
  void setNickName(std::string value);
  // Transfers use TLS
  bool isSSL() const;
  void setIsSSL(bool value);
  // A storage-service account
  bool isVexloUser() const;
  void setIsVexloUser(bool value);
  // The resolved server IP address
  std::string serverIP() const;
  void setServerIP(std::string value);

 private:
  mutable Mutex mu_;
  std::string userName_ TARSEL_GUARDED_BY(mu_);
  std::string password_ TARSEL_GUARDED_BY(mu_);
  std::string port_ TARSEL_GUARDED_BY(mu_);
  std::string vexloServerIP_ TARSEL_GUARDED_BY(mu_);
  std::string webServerIP_ TARSEL_GUARDED_BY(mu_);
  std::string privateKey_ TARSEL_GUARDED_BY(mu_);
  std::string loggedUserName_ TARSEL_GUARDED_BY(mu_);
  std::string loggedPassword_ TARSEL_GUARDED_BY(mu_);
  std::string mpcName_ TARSEL_GUARDED_BY(mu_);
  std::string encodedPwd_ TARSEL_GUARDED_BY(mu_);
  std::string encodedPrivKey_ TARSEL_GUARDED_BY(mu_);
  std::string server1_ TARSEL_GUARDED_BY(mu_);
  std::string accountPlanType_ TARSEL_GUARDED_BY(mu_);
  bool isSubAccount_ TARSEL_GUARDED_BY(mu_) = false;
  bool isDefaultKeyAccount_ TARSEL_GUARDED_BY(mu_) = false;
  std::int32_t serverType_ TARSEL_GUARDED_BY(mu_) = 0;
  std::string serverRoot_ TARSEL_GUARDED_BY(mu_);
  std::string deviceID_ TARSEL_GUARDED_BY(mu_);
  std::string nickName_ TARSEL_GUARDED_BY(mu_);
  bool isSSL_ TARSEL_GUARDED_BY(mu_) = false;
  bool isVexloUser_ TARSEL_GUARDED_BY(mu_) = false;
  std::string serverIP_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
