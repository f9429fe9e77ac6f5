/*
 * Decides whether a web-service call may go out over the given proxy settings, trying the cheapest
 * answer first: no proxy, then the recorded proxy, then a blocking pinned request. whitelistRecord
 * writes the keys that isProxyWhiteListed reads back on later calls, so both must keep the same
 * names. The record describes one proxy, not a list.
 */
#include "foundation/http/DomainResponseHandler.h"

#include "foundation/http/NSURLSessionPinning.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/values/Plist.h"

namespace tarsel {

Value DomainResponseHandler::whitelistRecord(const ProxySettings& settings) {
  Value record = Value::makeDictionary({
      {"ProxyEnable", static_cast<int>(settings.type)},
      {"ProxyAddress", settings.host},
      {"ProxyPort", settings.port},
      {"ProxyAuthEnable", settings.hasCredentials() ? 1 : 0},
  });
  if (settings.hasCredentials()) record.set("ProxyUserName", *settings.userName);
  return record;
}

bool DomainResponseHandler::isProxyWhiteListed(const ProxySettings& settings) {
  const std::string path = WebServiceConfig::current().whitelistedProxyFile;
  if (path.empty()) return false;
  Result<Value> record = readPlistFile(path);
  // A missing, unreadable or malformed record counts as not listed, which leads to a pinned
  // request instead of an error.
  if (!record || !record->isDictionary()) return false;
  const Value* address = record->get("ProxyAddress");
  const Value* port = record->get("ProxyPort");
  if (!address || !port) return false;
  // Proxy type and user name take no part, so changing only those does not start a new pinned
  // request.
  return address->asString() == settings.host && port->asString() == settings.port;
}

bool DomainResponseHandler::isCertificateMatchingUsingURLSession(const ProxySettings& settings) {
  NSURLSessionPinning pinning(settings);
  pinning.setRootCertificateData();
  return pinning.synchronousRequest();
}

bool DomainResponseHandler::isValidResponse(const ProxySettings& settings) {
  if (!settings.isEnabled()) {
    appInterfaceTrace("TARSEL-DOMAIN-CHEDCK :: No proxy setting enabled");
    return true;
  }
  if (isProxyWhiteListed(settings)) {
    appInterfaceTrace("TARSEL-DOMAIN-CHEDCK :: Already done for current proxy settings");
    return true;
  }
  if (!isCertificateMatchingUsingURLSession(settings)) {
    appInterfaceTrace("TARSEL-DOMAIN-CHEDCK :: FAILED");
    return false;
  }
  const std::string path = WebServiceConfig::current().whitelistedProxyFile;
  if (!path.empty()) {
    // A failed write does not change the answer: this proxy has passed, and without a record the
    // next check makes the pinned request again.
    if (Status s = writePlistFile(path, whitelistRecord(settings)); !s) {
      appInterfaceTrace("TARSEL-DOMAIN-CHEDCK :: could not record the proxy: " + s.message());
    }
  }
  appInterfaceTrace("TARSEL-DOMAIN-CHEDCK :: SUCCESSFULL");
  return true;
}

}  // namespace tarsel
