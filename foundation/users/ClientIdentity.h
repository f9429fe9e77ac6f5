#pragma once
// ClientIdentity: a client certificate with its private key (and any chain
// certificates), read in memory from a PKCS#12 archive with OpenSSL. HTTPS
// requests answer a server's request for a client certificate with it.
//
// The archive's passphrase and the key never leave the process: nothing is
// written to disk and nothing is traced.
//
// Thread safety: an identity is immutable after it is made; copies share the
// OpenSSL objects (reference-counted) and may be used from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "foundation/runtime/Status.h"

namespace tarsel {

class ClientIdentity {
 public:
  // Opens a PKCS#12 archive (DER bytes) with its passphrase. Archives made
  // with the older ciphers (RC2, 3DES) are read too. Fails cleanly on bytes
  // that are not an archive, a wrong passphrase, or an archive without both a
  // certificate and its private key.
  static Result<ClientIdentity> fromPkcs12(const std::vector<std::uint8_t>& archive, const std::string& passphrase);

  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* privateKey() const { return privateKey_.get(); }
  // Further certificates of the archive (intermediates), in archive order.
  std::vector<X509*> chain() const;

  // Installs certificate, key and chain into an OpenSSL context (libcurl
  // hands one out through CURLOPT_SSL_CTX_FUNCTION).
  Status applyTo(SSL_CTX* context) const;

 private:
  ClientIdentity() = default;
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> privateKey_;
  std::vector<std::shared_ptr<X509>> chain_;
};

}  // namespace tarsel
