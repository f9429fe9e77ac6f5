#pragma once
// NSURLSessionPinning: the one request of the proxy check. It POSTs to the
// maker's ping endpoint through the configured proxy and passes only when the
// server's chain verifies against the pinned root alone (host name included),
// ends in exactly that root, and the reply is status 200. A proxy that
// terminates TLS itself presents a chain of its own and fails; so does a chain
// that merely carries the pinned root appended at its end.
//
// Blocks the calling thread (any thread) for up to the request's 60 s time-out.

#include <string>

#include "foundation/http/ProxySettings.h"
#include "foundation/http/WebServiceConfig.h"

namespace tarsel {

class NSURLSessionPinning {
 public:
  explicit NSURLSessionPinning(ProxySettings proxy, WebServiceConfig config = WebServiceConfig::current());

  // Loads the pinned root from the configured file; without it the check fails.
  void setRootCertificateData();
  // The pinned root as Base64 of its DER bytes, no line breaks ("" before loading).
  const std::string& rootCertificateData() const { return rootCertificateData_; }

  bool synchronousRequest();

 private:
  ProxySettings proxy_;
  WebServiceConfig config_;
  std::string rootPem_;
  std::string rootCertificateData_;
};

}  // namespace tarsel
