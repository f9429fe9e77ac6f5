#pragma once
// The "User-Agent" of every web request: "Tarsel Mac:" followed by the program's
// version ("Tarsel Mac:1.0.0"). The servers key their answers on it, so the
// product word stays as the service knows it.

#include <string>

namespace tarsel {

// The program's version (the build's project version).
std::string tarselBundleVersion();
std::string tarselUserAgent();

}  // namespace tarsel
