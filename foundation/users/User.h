#pragma once
// User: the process-wide record of the cloud account that the program serves
// (one per process, in the daemon and in the monitor), filled at start-up and
// at each sign-in, and the owner of the client identity with which HTTPS
// requests answer a server's request for a client certificate.
//
// The identity is a PKCS#12 archive read in memory with OpenSSL. It and its
// passphrase come from the root-only settings file (SecretSettings): members
// "ClientIdentity" (the archive as hexadecimal digits passed through the
// request-value encoding) and "ClientIdentityPassphrase". Nothing secret is
// traced.
//
// Thread safety: every accessor locks the record, so a read or a write of one
// field is indivisible; any thread may call.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/users/ClientIdentity.h"

namespace tarsel {

class User {
 public:
  // The process-wide record, made on the first call; never destroyed.
  static User& sharedUser();

  User() = default;
  User(const User&) = delete;
  User& operator=(const User&) = delete;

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
  // Kept for the start-up step that reads the unlock-status file; the identity needs no keychain here
  bool keyChainUnlockEnabled() const;
  void setKeyChainUnlockEnabled(bool value);
  // The resolved server IP address
  std::string serverIP() const;
  void setServerIP(std::string value);

  // Remembers the encoded identity text of the settings as the one to decode.
  void SaveCertificateIdentityData();
  // The same with a given encoded text (tests, and callers that carry their own).
  void SaveCertificateIdentityData(std::string encodedIdentity);
  // The identity archive as bytes: the remembered text decoded, then read two
  // Hexadecimal digits per byte (a trailing single digit is ignored). Empty
  // When nothing was remembered or the text does not decode.
  std::vector<std::uint8_t> decodeCertificateData() const;
  // The client identity; nullopt when the archive cannot be decoded or opened
  // With the passphrase (a trace line says why).
  std::optional<ClientIdentity> getIdentityForCertificate() const;

 private:
  mutable Mutex mu_;
  std::string encodedIdentity_ TARSEL_GUARDED_BY(mu_);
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
  bool keyChainUnlockEnabled_ TARSEL_GUARDED_BY(mu_) = false;
  std::string serverIP_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
