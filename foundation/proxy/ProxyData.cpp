/*
 * Wipes the proxy fields; the password is overwritten before clear(), which would reset the size
 * the overwrite needs.
 */
#include "foundation/proxy/ProxyData.h"

#include <openssl/crypto.h>

namespace tarsel::daemon {

void ProxyData::clearProxyData() {
  if (!mPassword.empty()) OPENSSL_cleanse(mPassword.data(), mPassword.size());
  mUserName.clear();
  mPassword.clear();
  mIpaddress.clear();
  mPort.clear();
}

}  // namespace tarsel::daemon
