/*
 * Turns form fields into one encoded string, used as a request body or, through urlWithQuery, as a
 * query.
 */
#include "foundation/http/FormEncoding.h"

#include "foundation/utils/MervoExtension.h"

namespace tarsel {

std::string percentEscapeFormValue(std::string_view value) {
  return MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(value);
}

std::string formBody(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // Each field adds at least its "=", so the body is empty only before the first one, even when
    // names are empty.
    if (!body.empty()) body.push_back('&');
    body += percentEscapeFormValue(name);
    body.push_back('=');
    body += percentEscapeFormValue(value);
  }
  return body;
}

std::string urlWithQuery(std::string url, const FormFields& fields) {
  if (fields.empty()) return url;
  const auto hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  const auto question = url.find('?');
  if (question == std::string::npos) {
    url.push_back('?');
  } else if (question + 1 != url.size() && url.back() != '&') {
    url.push_back('&');
  }
  return url + formBody(fields) + fragment;
}

}  // namespace tarsel
