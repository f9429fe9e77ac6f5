#pragma once
// The provider of the client identity (the account record's certificate and
// key) that a request presents when a server asks for one.
//
// The provider is asked only when a server requests a certificate, on the
// thread that runs the transfer; it answers std::nullopt when there is no
// identity, and the request then goes on without one (the server decides).
// The process installs its provider once at start-up; objects that send
// requests take it from there unless they are given one.

#include <functional>
#include <optional>

#include "foundation/users/ClientIdentity.h"

namespace tarsel {

using ClientIdentityProvider = std::function<std::optional<ClientIdentity>()>;

// The process-wide provider (none until installed). Thread-safe.
ClientIdentityProvider processClientIdentityProvider();
void setProcessClientIdentityProvider(ClientIdentityProvider provider);

}  // namespace tarsel
