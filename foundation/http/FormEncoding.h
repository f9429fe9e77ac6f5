#pragma once
// Form-value escaping for request bodies and query strings: every byte of the
// UTF-8 text is percent-encoded (upper-case hexadecimal) except letters, digits,
// "-", ".", "_" and "*". So "a b&c" becomes "a%20b%26c" and a value can never
// add a field or end one early.

#include <string>
#include <string_view>

#include "foundation/http/HttpRequest.h"

namespace tarsel {

std::string percentEscapeFormValue(std::string_view value);

// "name=value&name=value", names and values escaped.
std::string formBody(const FormFields& fields);

// The address with the fields appended as its query ("?" or "&" as needed);
// the address unchanged when there are no fields.
std::string urlWithQuery(std::string url, const FormFields& fields);

}  // namespace tarsel
