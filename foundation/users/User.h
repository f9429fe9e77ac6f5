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
// The account's fields are those of AccountRecord. Thread safety: every
// accessor locks the record, so a read or a write of one field is
// indivisible; any thread may call.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/users/AccountRecord.h"
#include "foundation/users/ClientIdentity.h"

namespace tarsel {

class User : public AccountRecord {
 public:
  // The process-wide record, made on the first call; never destroyed.
  static User& sharedUser();

  User() = default;
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // Kept for the start-up step that reads the unlock-status file; the identity needs no keychain here
  bool keyChainUnlockEnabled() const;
  void setKeyChainUnlockEnabled(bool value);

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
  std::string encodedIdentity_ TARSEL_GUARDED_BY(mu_);
  bool keyChainUnlockEnabled_ TARSEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsel
