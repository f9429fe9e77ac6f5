#pragma once
// TlsTrust: which roots a request trusts. The server's chain and host name are
// verified on every HTTPS request; nothing here can switch that off.
//  - caFile: a PEM bundle of trusted roots; empty means the system's store.
//  - pinnedRootPem: when set, the only trust anchor: the system store and
//    caFile are not consulted, and the verified chain must end in exactly this
//    certificate. Pinning narrows trust, never widens it.

#include <string>

namespace tarsel {

struct TlsTrust {
  std::string caFile;
  std::string pinnedRootPem;
};

}  // namespace tarsel
