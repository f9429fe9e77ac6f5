/*
 * Makes a small set of X.509 certificates and keys with OpenSSL and stores them as PEM files. The
 * constructor creates two self-signed roots first, because each leaf is signed with the
 * certificate and key of one of them. For every item newCert builds and signs, pemOf turns the
 * result into text, and write stores it and returns the path kept in the public fields. Failures
 * caught by check() leave the constructor as a runtime_error.
 */
#include "tests/support/TestPki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tarsel::test {

namespace {

// Lets unique_ptr release the key through OpenSSL, also when check() throws halfway through the
// constructor.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestPki: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where to take key identifiers from: "hash" uses the subject's public
  // key, "keyid:always" the issuer's identifier. For a root, issuer and subject are the same
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext must still be freed here; -1 appends it after the existing
  // extensions.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by issuer/issuerKey (itself when null).
Cert newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, const char* san,
             const char* extendedUsage) {
  // Shared by all calls in the process, so certificates of one issuer get different serial
  // numbers: 1, then 2, and so on.
  static long serial = 1;
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past makes the certificate valid at once, even for a slightly slower
  // clock; the end lies 86400 seconds, one day, ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // The subject name must be filled in before this step, since a root copies its own subject as
  // its issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Roots need this identifier too: the authority key identifier of a leaf is taken from it.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    // A leaf needs a non-null extendedUsage; roots pass null because their branch does not read
    // it.
    addExtension(cert.get(), signer, NID_ext_key_usage, extendedUsage);
  }
  if (san) addExtension(cert.get(), signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, or zero on failure.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into memory owned by the BIO, so the text is copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so a test can load it with no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string write(const std::string& folder, const std::string& name, const std::string& content) {
  const std::string path = folder + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  check(static_cast<bool>(out), "writing a file");
  return path;
}

}  // namespace

TestPki::TestPki(const std::string& folder) {
  std::filesystem::create_directories(folder);
  Key rootKey = newKey(), otherKey = newKey();
  Cert root = newCert("Tarsel Test Root CA", rootKey.get(), nullptr, nullptr, true, nullptr, nullptr);
  Cert other = newCert("Other Test Root CA", otherKey.get(), nullptr, nullptr, true, nullptr, nullptr);
  rootPem = pemOf(root.get());
  const std::string otherPem = pemOf(other.get());
  rootFile = write(folder, "root.pem", rootPem);
  otherRootFile = write(folder, "other-root.pem", otherPem);
  bothRootsFile = write(folder, "both-roots.pem", rootPem + otherPem);

  // Naming both the IP address and the DNS name lets a client connect to either form and still
  // pass the host name check.
  const char* loopback = "IP:127.0.0.1,DNS:localhost";
  Key serverKey = newKey();
  Cert serverCert = newCert("127.0.0.1", serverKey.get(), root.get(), rootKey.get(), false, loopback, "serverAuth");
  server = {write(folder, "server.pem", pemOf(serverCert.get())), write(folder, "server.key", pemOf(serverKey.get()))};

  Key otherServerKey = newKey();
  Cert otherServerCert =
      newCert("127.0.0.1", otherServerKey.get(), other.get(), otherKey.get(), false, loopback, "serverAuth");
  // Written once and used by two pairs, since otherServer and appended present the same leaf.
  const std::string otherServerKeyFile = write(folder, "other-server.key", pemOf(otherServerKey.get()));
  otherServer = {write(folder, "other-server.pem", pemOf(otherServerCert.get()) + otherPem), otherServerKeyFile};
  // root signed nothing in this chain. A check that merely looks for root among the certificates
  // sent would pass, while a real path from the leaf ends at otherRoot.
  appended = {write(folder, "appended.pem", pemOf(otherServerCert.get()) + otherPem + rootPem), otherServerKeyFile};

  Key wrongKey = newKey();
  Cert wrongCert =
      newCert("wrong.example", wrongKey.get(), root.get(), rootKey.get(), false, "DNS:wrong.example", "serverAuth");
  wrongHost = {write(folder, "wrong-host.pem", pemOf(wrongCert.get())), write(folder, "wrong-host.key", pemOf(wrongKey.get()))};

  Key clientKey = newKey();
  Cert clientCert = newCert("Tarsel Test Client", clientKey.get(), root.get(), rootKey.get(), false, nullptr, "clientAuth");
  clientCertPem = pemOf(clientCert.get());
  clientKeyPem = pemOf(clientKey.get());
  client = {write(folder, "client.pem", clientCertPem), write(folder, "client.key", clientKeyPem)};
}

}  // namespace tarsel::test
