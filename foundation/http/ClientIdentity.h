#pragma once
// ClientIdentity: the TLS client certificate and private key that a request
// presents when a server asks for one (the account record's identity).
//
// The provider is asked only when a server requests a certificate, on the
// thread that runs the transfer; it answers std::nullopt when there is no
// identity, and the request then goes on without one (the server decides).
// The process installs its provider once at start-up; objects that send
// requests take it from there unless they are given one.

#include <functional>
#include <optional>
#include <string>

namespace tarsel {

struct ClientIdentity {
  std::string certificatePem;  // the client certificate (PEM)
  std::string privateKeyPem;   // its private key (PEM, unencrypted, held in memory only)
};

using ClientIdentityProvider = std::function<std::optional<ClientIdentity>()>;

// The process-wide provider (none until installed). Thread-safe.
ClientIdentityProvider processClientIdentityProvider();
void setProcessClientIdentityProvider(ClientIdentityProvider provider);

}  // namespace tarsel
