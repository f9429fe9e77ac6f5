#pragma once
// HttpRequest: one HTTP request as a caller builds it (address, method, headers,
// body, time-out). A plain value: copy it freely, e.g. as a retry request.
//
// makeWebServiceRequest builds the request every call to the maker's web
// services uses: method, "User-Agent", "Content-Type" and a form body whose
// values are percent-encoded.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsel {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  static constexpr double kDefaultTimeoutSeconds = 60;

  HttpRequest() = default;
  explicit HttpRequest(std::string address, double timeout = kDefaultTimeoutSeconds)
      : url(std::move(address)), timeoutSeconds(timeout) {}

  std::string url;
  std::string method = "GET";
  std::vector<HttpHeader> headers;
  std::string body;
  // The longest time without progress (connecting, or between two pieces of
  // data) before the request fails.
  double timeoutSeconds = kDefaultTimeoutSeconds;
  // The largest reply body taken; a longer one ends the request with an error
  // (its body dropped). 0: no cap.
  std::size_t maxBodyBytes = 0;

  // Replaces every header of that name (case-insensitive) by one with this value.
  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// The request convention of the web-service calls: `method` ("POST" for almost
// all), "User-Agent" from tarselUserAgent(), "Content-Type"
// "application/x-www-form-urlencoded" (also on GET), and the fields as a form
// body (POST) or appended to the query (GET), every value percent-encoded.
HttpRequest makeWebServiceRequest(std::string url, const FormFields& fields = {}, std::string method = "POST",
                                  double timeoutSeconds = HttpRequest::kDefaultTimeoutSeconds);

bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tarsel
