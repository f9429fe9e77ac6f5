/*
 * Holds the process's one identity provider behind a mutex; callers get a copy, so the provider
 * itself runs after the lock is released.
 */
#include "foundation/http/ClientIdentity.h"

#include <mutex>

namespace tarsel {
namespace {
std::mutex gMutex;
ClientIdentityProvider& provider() {
  static ClientIdentityProvider p;
  return p;
}
}  // namespace

ClientIdentityProvider processClientIdentityProvider() {
  std::lock_guard lock(gMutex);
  return provider();
}

void setProcessClientIdentityProvider(ClientIdentityProvider p) {
  std::lock_guard lock(gMutex);
  provider() = std::move(p);
}

}  // namespace tarsel
