#pragma once
// HttpError: why a request ended without a usable response (no network, refused
// connection, failed certificate check, time-out, proxy refusal). A reply with a
// status other than 200 is not an error: it arrives as an HttpResponse.

#include <string>

namespace tarsel {

struct HttpError {
  // Transport failures use kTransportDomain with the transport's own error
  // number; the synchronous wrapper reports refused authentication as
  // kAuthDomain / kAuthErrorCode.
  static constexpr const char* kTransportDomain = "HTTPTransport";
  static constexpr const char* kAuthDomain = "Auth error";
  static constexpr long kAuthErrorCode = 1001;

  std::string domain = kTransportDomain;
  long code = 0;
  std::string description;  // for trace lines; never holds credentials
};

}  // namespace tarsel
