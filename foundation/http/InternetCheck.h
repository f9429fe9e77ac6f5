#pragma once
// isActiveInternetAvailable: can this machine reach the maker's web site?
// Without a proxy: a GET of the web site's home page, yes when any reply came
// back. With a proxy: the same request through the proxy (credentials by the
// proxy mechanism, no retries), yes only for status 200.
//
// Any thread; blocks for up to the request's 60 s time-out.

#include "foundation/http/ProxySettings.h"

namespace tarsel {

bool isActiveInternetAvailable(const ProxySettings& proxy);

}  // namespace tarsel
