#include "foundation/http/FormEncoding.h"

namespace tarsel {

std::string percentEscapeFormValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '*';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string formBody(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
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
