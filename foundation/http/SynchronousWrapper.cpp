/*
 * Performs one blocking transfer and returns whatever body was collected. Both public sends go
 * through run and differ only in whether the delegate hears the events. The setters fill the proxy
 * and identity that run copies into the transfer options, so they have to come before the send.
 */
#include "foundation/http/SynchronousWrapper.h"

#include "foundation/http/CurlTransfer.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

SynchronousWrapper::SynchronousWrapper(SynchronousWrapperDelegate* delegate) : delegate_(delegate) {}

void SynchronousWrapper::SetUserName(std::string userName, std::string password) {
  proxy_.userName = std::move(userName);
  proxy_.password = std::move(password);
}

void SynchronousWrapper::setProxySettings(const ProxySettings& proxy) {
  adoptProxyRoute(proxy_, proxy);
}

void SynchronousWrapper::setShouldHAndleServerTrust(bool) {}

void SynchronousWrapper::setIsCertificateRequired(bool required) { certificateRequired_ = required; }

// Even an empty provider counts as set and replaces the process-wide one.
void SynchronousWrapper::setClientIdentityProvider(ClientIdentityProvider provider) {
  identity_ = std::move(provider);
  identitySet_ = true;
}

std::string SynchronousWrapper::sendSynchronousRequest(const HttpRequest& request, std::optional<HttpError>* error) {
  return run(request, error, false);
}

std::string SynchronousWrapper::ConnectRequest(const HttpRequest& request, std::optional<HttpError>* error) {
  return run(request, error, true);
}

std::string SynchronousWrapper::run(const HttpRequest& request, std::optional<HttpError>* error, bool toDelegate) {
  TransferOptions options;
  options.proxy = proxy_;
  options.trust = WebServiceConfig::current().trust();
  options.identity = identitySet_ ? identity_ : processClientIdentityProvider();
  options.identityMissingTrace =
      "Authentication challenge in synchronouswrapper cancelled for: " + addressForTrace(request.url);
  // A null events pointer silences the delegate in one place; the callbacks below are then not
  // installed.
  SynchronousWrapperDelegate* events = toDelegate ? delegate_ : nullptr;
  if (events) {
    // These run inside perform(), so response and data events precede the closing event. The
    // delegate is held by plain pointer and must outlive the call.
    options.onResponse = [events](const HttpResponse& r) { events->didReceiveResponse(r); };
    options.onData = [events](std::string_view d) { events->didReceiveData(d); };
  }

  TransferResult result = CurlTransfer(request, options).perform();
  if (result.error) {
    MVBackupProgressLogger::progressLogger().logAppInterfaceTrace("\nConnection failed on retry \n", true);
    // Rewritten before anyone is told, so delegate and caller see the same domain and code; the
    // transport's description is kept after the prefix.
    if (result.proxyRefusedCredentials || result.clientCertificateMissing) {
      result.error = HttpError{HttpError::kAuthDomain, HttpError::kAuthErrorCode,
                               "authentication refused: " + result.error->description};
    }
    // The delegate comes first because the next line moves the error away.
    if (events) events->didFailWithError(*result.error);
    if (error) *error = std::move(result.error);
  } else {
    if (events) events->connectionDidFinishLoading();
    if (error) error->reset();
  }
  return std::move(result.body);
}

}  // namespace tarsel
