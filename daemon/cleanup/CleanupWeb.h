#pragma once
// The cleanup's web requests go through the proxy the daemon's proxy settings
// file names; the file is read at each request, so a changed setting applies
// to the next one.

#include <memory>

#include "foundation/http/ControllerWebRequests.h"

namespace tarsel {

class LDBSharedState;

namespace cleanup {

// `state` gives the settings file's path ("ProxySetting"); none: no proxy file.
ControllerWebRequests webRequestsThroughDaemonProxy(const std::shared_ptr<LDBSharedState>& state);

}  // namespace cleanup
}  // namespace tarsel
