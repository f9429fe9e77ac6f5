#pragma once
// SynchronousWrapper: a blocking request in one attempt that runs on the
// calling thread until the transfer ends (the daemon's generic script calls;
// the monitor's error report with a delegate).
//
// sendSynchronousRequest returns the body collected (whatever the status; an
// empty or partial body after a failure, never "nothing") and sets *error to
// the failure. A failure writes "Connection failed on retry " to the
// application-interface trace. Refused authentication (a proxy refusing the
// credentials, or a server asking for a client certificate we lack) is
// reported as the error "Auth error" / 1001.
//
// The wrapper blocks its thread for the whole transfer: delegate events run
// on that thread, other work queued for it waits. One request at a time.

#include <optional>
#include <string>

#include "foundation/http/ClientIdentity.h"
#include "foundation/http/HttpError.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/ProxySettings.h"
#include "foundation/http/SynchronousWrapperDelegate.h"

namespace tarsel {

class SynchronousWrapper {
 public:
  explicit SynchronousWrapper(SynchronousWrapperDelegate* delegate = nullptr);  // not owned

  void SetUserName(std::string userName, std::string password);
  void setProxySettings(const ProxySettings& proxy);
  void setShouldHAndleServerTrust(bool handle);  // verification stays on
  // A stored flag; the client identity is offered whenever a server asks.
  void setIsCertificateRequired(bool required);
  bool isCertificateRequired() const { return certificateRequired_; }
  void setClientIdentityProvider(ClientIdentityProvider provider);

  std::string sendSynchronousRequest(const HttpRequest& request, std::optional<HttpError>* error);
  // The same run, with the events going to the delegate (when there is one);
  // returns the body too.
  std::string ConnectRequest(const HttpRequest& request, std::optional<HttpError>* error);

 private:
  std::string run(const HttpRequest& request, std::optional<HttpError>* error, bool toDelegate);

  SynchronousWrapperDelegate* delegate_;
  ProxySettings proxy_;
  ClientIdentityProvider identity_;
  bool identitySet_ = false;
  bool certificateRequired_ = false;
};

}  // namespace tarsel
