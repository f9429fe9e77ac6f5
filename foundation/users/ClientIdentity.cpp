/*
 * Turns a PKCS#12 archive into a certificate, key and chain that can be installed in a TLS
 * context. fromPkcs12 decodes the bytes, retries with OpenSSL's legacy provider if that fails,
 * hands the raw objects to shared pointers and then checks that key and certificate belong
 * together. Only an identity that passes is returned, so applyTo can rely on both being present.
 */
#include "foundation/users/ClientIdentity.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

namespace tarsel {

namespace {

// Reports the oldest queued error and empties the rest, so that a later failure is not explained
// by a stale entry.
std::string lastOpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Archives exported by older tools use RC2 or 3DES, which OpenSSL 3 keeps in
// its legacy provider. Loading it (with the default provider, which an
// explicit load would otherwise displace) is done once per process.
bool loadLegacyProvider() {
  // The outcome of the first attempt is kept for the process; a failed load is not tried again.
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] {
    OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    loaded = def != nullptr && legacy != nullptr;
    ERR_clear_error();
  });
  return loaded;
}

// Holds raw owning pointers, which the caller of parse must take over.
struct Parsed {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
};

Result<Parsed> parse(const std::vector<std::uint8_t>& archive, const std::string& passphrase) {
  // d2i_PKCS12 advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = archive.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(archive.size()));
  if (!p12) return Status::error("not a PKCS#12 archive: " + lastOpenSslError());
  Parsed out;
  const int ok = PKCS12_parse(p12, passphrase.c_str(), &out.key, &out.cert, &out.ca);
  PKCS12_free(p12);
  if (ok != 1) return Status::error("cannot open the PKCS#12 archive: " + lastOpenSslError());
  return out;
}

}  // namespace

Result<ClientIdentity> ClientIdentity::fromPkcs12(const std::vector<std::uint8_t>& archive,
                                                  const std::string& passphrase) {
  if (archive.empty()) return Status::error("empty PKCS#12 archive");
  auto parsed = parse(archive, passphrase);
  // Any first failure leads here, a wrong passphrase included. If the retry runs, its error is the
  // one reported.
  if (!parsed && loadLegacyProvider()) parsed = parse(archive, passphrase);
  if (!parsed) return parsed.status();

  ClientIdentity identity;
  identity.privateKey_.reset(parsed->key, EVP_PKEY_free);
  identity.certificate_.reset(parsed->cert, X509_free);
  // Shifting takes each certificate off the stack, so sk_X509_free then releases only the empty
  // container.
  if (parsed->ca) {
    while (X509* extra = sk_X509_shift(parsed->ca)) identity.chain_.emplace_back(extra, X509_free);
    sk_X509_free(parsed->ca);
  }
  // Ownership has already passed to the identity, so these early returns release everything.
  if (!identity.certificate_ || !identity.privateKey_)
    return Status::error("the PKCS#12 archive holds no certificate with its private key");
  if (X509_check_private_key(identity.certificate_.get(), identity.privateKey_.get()) != 1) {
    ERR_clear_error();
    return Status::error("the private key of the PKCS#12 archive does not match its certificate");
  }
  return identity;
}

// The pointers are borrowed and last only as long as this identity or a copy of it.
std::vector<X509*> ClientIdentity::chain() const {
  std::vector<X509*> out;
  for (const auto& c : chain_) out.push_back(c.get());
  return out;
}

Status ClientIdentity::applyTo(SSL_CTX* context) const {
  if (!context) return Status::error("no TLS context");
  if (SSL_CTX_use_certificate(context, certificate_.get()) != 1)
    return Status::error("cannot install the client certificate: " + lastOpenSslError());
  if (SSL_CTX_use_PrivateKey(context, privateKey_.get()) != 1)
    return Status::error("cannot install the client key: " + lastOpenSslError());
  for (const auto& c : chain_) {
    // add1 takes its own reference; the identity keeps ours.
    if (SSL_CTX_add1_chain_cert(context, c.get()) != 1)
      return Status::error("cannot install a chain certificate: " + lastOpenSslError());
  }
  return Status::ok();
}

}  // namespace tarsel
