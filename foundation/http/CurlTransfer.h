#pragma once
// CurlTransfer: one attempt of one request on a libcurl easy handle. The request
// classes build on it; nothing outside foundation/http needs it.
//
// What every transfer does, whatever the caller asks:
//  - verifies the server's chain and host name (TlsTrust decides the anchors);
//  - sends proxy credentials only to the proxy, through the proxy mechanism; a
//    caller's "Proxy-Authorization" header is dropped;
//  - refuses a request whose address, method or headers hold control
//    characters (no header can be smuggled in), and any scheme but http/https;
//  - ignores the environment's proxy variables: the route is ProxySettings.
//
// A CurlTransfer is used by one thread at a time; the callbacks in
// TransferOptions run on the thread that drives the transfer.

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/ClientIdentityProvider.h"
#include "foundation/http/HttpError.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/HttpResponse.h"
#include "foundation/http/ProxySettings.h"
#include "foundation/http/TlsTrust.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

struct TransferOptions {
  ProxySettings proxy;                // route and, when set, credentials
  TlsTrust trust;
  ClientIdentityProvider identity;    // empty: no certificate is offered
  std::string identityMissingTrace;   // trace line when a server asks for a certificate we lack
  bool freshConnection = false;       // use no earlier connection and keep none
  std::function<void(const HttpResponse&)> onResponse;  // the final response's headers arrived
  std::function<void(std::string_view)> onData;         // one piece of the body
  std::function<void(std::string_view kind)> onChallenge;  // "ServerTrust" or "ClientCertificate"
  // Optional, not owned: once it holds true the transfer ends as failed
  // (within about a second, also while the server keeps silent).
  const std::atomic<bool>* stop = nullptr;
};

struct TransferResult {
  std::optional<HttpResponse> response;  // the last response that arrived, if any
  std::string body;
  std::optional<HttpError> error;        // set when the attempt failed
  bool clientCertificateMissing = false; // a server asked for a certificate and there was none
  bool proxyChallenged = false;          // the proxy asked for credentials
  bool proxyRefusedCredentials = false;  // ... and refused the ones given
  bool pinMismatch = false;              // the verified chain did not end in the pinned root
};

class CurlTransfer {
 public:
  CurlTransfer(HttpRequest request, TransferOptions options);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Builds the easy handle. Fails for a request that cannot be sent as given.
  Status prepare();
  CURL* handle() const { return easy_; }
  // prepare() and the whole transfer on the calling thread.
  TransferResult perform();
  // The result once the transfer has ended with `code` (multi interface).
  TransferResult finish(CURLcode code);
  // The result of a request that prepare() refused.
  static TransferResult refused(const Status& why);

  struct Context;  // state the libcurl and OpenSSL callbacks share

 private:
  HttpRequest request_;
  TransferOptions options_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::unique_ptr<Context> context_;
  bool prepared_ = false;
};

// Once per process, before any handle is made (thread-safe).
void ensureCurlGlobalInit();

// "scheme://host[:port]/path" of an address, without user information, query
// or fragment: what trace lines may show of a request.
std::string addressForTrace(std::string_view url);

}  // namespace tarsel
