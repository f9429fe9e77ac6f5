#pragma once
// TestPki: certificates for TLS tests, made fresh in a folder (EC P-256, valid
// for a day). Everything a test of server trust needs:
//   root        the service's root (trusted, and the one pinned)
//   otherRoot   an unrelated root
//   server      leaf for 127.0.0.1 / localhost issued by root
//   otherServer the same names issued by otherRoot
//   wrongHost   leaf for "wrong.example" only, issued by root
//   appended    otherServer's chain with root appended at its end
//   client      a client certificate issued by root
// Each chain file holds the leaf first, then the rest of its chain.

#include <string>

namespace tarsel::test {

class TestPki {
 public:
  struct Pair {
    std::string chainFile;  // PEM chain, leaf first
    std::string keyFile;    // PEM private key
  };

  explicit TestPki(const std::string& folder);

  std::string rootFile, rootPem;
  std::string otherRootFile;
  std::string bothRootsFile;  // root and otherRoot in one bundle
  Pair server, otherServer, wrongHost, appended, client;
  std::string clientCertPem, clientKeyPem;
};

}  // namespace tarsel::test
