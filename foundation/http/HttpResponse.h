#pragma once
// HttpResponse: the status line and headers of the last HTTP response of a
// request (after redirects). The body travels beside it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/http/HttpRequest.h"

namespace tarsel {

struct HttpResponse {
  long statusCode = 0;
  std::string url;  // the address that answered (after redirects)
  std::vector<HttpHeader> headers;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

}  // namespace tarsel
