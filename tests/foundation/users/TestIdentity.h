/*
 * Makes an X.509 identity in memory with OpenSSL and writes it out as PKCS#12, PEM or hex text.
 * make() creates the key, fills in the certificate and signs it; the export methods only read the
 * two, so one identity can give several archives. Key and certificate are shared pointers that
 * carry OpenSSL's own free functions, so copies of an identity share them.
 */
#pragma once
// Makes client identities for tests: an EC key, a self-signed certificate and
// PKCS#12 archives of them, with OpenSSL at test time.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarsel::test {

struct TestIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  // Pass both `signer` and `issuer` or neither. One gives the signature and the other the issuer's
  // name, so with only one of them name and signature would not belong together.
  static TestIdentity make(const std::string& commonName, EVP_PKEY* signer = nullptr, X509* issuer = nullptr) {
    TestIdentity id;
    id.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    id.cert.reset(X509_new(), X509_free);
    X509* c = id.cert.get();
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    // Valid from now on for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    // The name belongs to the certificate: adding to it changes the certificate, and it is not
    // freed here.
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(c, id.key.get());
    // Signing comes last, as the signature covers the fields set above.
    X509_sign(c, signer ? signer : id.key.get(), EVP_sha256());
    return id;
  }

  // DER bytes of a PKCS#12 archive (current ciphers). `withKey` false leaves
  // the key out; `extra` goes in as a chain certificate.
  std::vector<std::uint8_t> pkcs12(const std::string& passphrase, bool withKey = true, X509* extra = nullptr) const {
    STACK_OF(X509)* ca = nullptr;
    if (extra) {
      ca = sk_X509_new_null();
      // The push takes no reference, so sk_X509_free below releases the list alone and `extra`
      // stays with the caller.
      sk_X509_push(ca, extra);
    }
    PKCS12* p12 = PKCS12_create(passphrase.c_str(), "client", withKey ? key.get() : nullptr, cert.get(), ca, 0, 0, 0, 0, 0);
    if (ca) sk_X509_free(ca);
    std::vector<std::uint8_t> out;
    if (!p12) return out;
    unsigned char* der = nullptr;
    // With a null pointer to start from, i2d_PKCS12 allocates the buffer itself, which is why it
    // is freed with OPENSSL_free.
    int n = i2d_PKCS12(p12, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
  }

  std::string certPem() const { return pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }); }
  std::string keyPem() const {
    return pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  }

 private:
  template <typename F>
  static std::string pem(F write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data still lies in the BIO's memory and has to be copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
};

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first: 0x4f becomes "4", then "f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace tarsel::test
