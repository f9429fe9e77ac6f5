/*
 * Checks that a POST to the ping endpoint gets status 200 under the pinned root.
 * setRootCertificateData has to run before synchronousRequest, which otherwise returns false
 * without sending anything. The two share rootPem_, filled only once base64Der has parsed the
 * file, so an unreadable root fails the check instead of falling back to other roots.
 */
#include "foundation/http/NSURLSessionPinning.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/http/CurlTransfer.h"
#include "foundation/http/UserAgent.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

// Base64 of the DER bytes of the first certificate in `pem`; "" when unreadable.
std::string base64Der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return "";
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL
  // that its return value leaves out. 1000 bytes of DER need 4 * 334 + 1 = 1337 bytes here and
  // give a string of 1336.
  std::vector<unsigned char> out(4 * ((static_cast<size_t>(n) + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(out.data(), der, n);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(written));
}

}  // namespace

NSURLSessionPinning::NSURLSessionPinning(ProxySettings proxy, WebServiceConfig config)
    : proxy_(std::move(proxy)), config_(std::move(config)) {}

void NSURLSessionPinning::setRootCertificateData() {
  // Emptied first, so that a reload that fails leaves no earlier root in force.
  rootPem_.clear();
  rootCertificateData_.clear();
  if (config_.pinnedRootFile.empty()) return;
  std::ifstream in(config_.pinnedRootFile, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  rootCertificateData_ = base64Der(text.str());
  if (!rootCertificateData_.empty()) rootPem_ = text.str();
}

bool NSURLSessionPinning::synchronousRequest() {
  if (rootPem_.empty() || config_.pingHost.empty()) {
    appInterfaceTrace("TARSEL-SSL-PINNING :: Failed with statuscode : 0 ");
    return false;
  }
  HttpRequest request(config_.pingURL());
  request.method = "POST";
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.setHeader("User-Agent", tarselUserAgent());

  TransferOptions options;
  options.proxy = proxy_;
  options.trust.pinnedRootPem = rootPem_;
  options.identity = processClientIdentityProvider();
  // A reused connection would bring no new TLS handshake, and the handshake is what this check is
  // about.
  options.freshConnection = true;
  options.onChallenge = [](std::string_view kind) {
    appInterfaceTrace("TARSEL-SSL-PINNING :: Auth challenge method: " + std::string(kind));
  };

  TransferResult result = CurlTransfer(request, options).perform();
  if (result.proxyChallenged && !result.proxyRefusedCredentials && !result.error) {
    appInterfaceTrace("TARSEL-SSL-PINNING :: Proxy Challenge Succesful");
  }
  // An error outranks a response: a transfer that broke off after a 200 header still counts as 0
  // and fails.
  const long status = (!result.error && result.response) ? result.response->statusCode : 0;
  if (status == 200) {
    appInterfaceTrace("TARSEL-SSL-PINNING :: Successs with statuscode : 200 ");
    return true;
  }
  appInterfaceTrace("TARSEL-SSL-PINNING :: Failed with statuscode : " + std::to_string(status) + " ");
  return false;
}

}  // namespace tarsel
