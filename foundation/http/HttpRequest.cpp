/*
 * Holds the header operations of requests and responses and builds the form request of the
 * web-service calls. Header names are compared without regard to case throughout, through
 * equalsIgnoringCase.
 */
#include "foundation/http/HttpRequest.h"

#include <algorithm>
#include <cctype>

#include "foundation/http/FormEncoding.h"
#include "foundation/http/HttpResponse.h"
#include "foundation/http/UserAgent.h"

namespace tarsel {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts are needed since std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void HttpRequest::setHeader(std::string_view name, std::string value) {
  // Removing first keeps a single header of that name; the new one goes to the end of the list,
  // whatever place the old one had.
  removeHeader(name);
  headers.push_back({std::string(name), std::move(value)});
}

void HttpRequest::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return equalsIgnoringCase(h.name, name); });
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpRequest makeWebServiceRequest(std::string url, const FormFields& fields, std::string method,
                                  double timeoutSeconds) {
  HttpRequest request;
  // Decided before method is moved from below. Any method other than GET, not just POST, carries
  // the fields in the body.
  const bool inQuery = equalsIgnoringCase(method, "GET");
  request.url = inQuery ? urlWithQuery(std::move(url), fields) : std::move(url);
  request.method = std::move(method);
  request.timeoutSeconds = timeoutSeconds;
  request.setHeader("User-Agent", tarselUserAgent());
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  if (!inQuery) request.body = formBody(fields);
  return request;
}

}  // namespace tarsel
