#pragma once
// The cleanups' web requests. In the program they go through the proxy the
// daemon's proxy settings file names; the file is read at each request, so a
// changed setting applies to the next one. Tests hand in their own answers.

#include <memory>
#include <optional>
#include <string>

#include "foundation/http/HttpRequest.h"

namespace tarsel {

class LDBSharedState;

// One web request of a cleanup; the reply body, or nullopt when it failed.
class CleanupWebService {
 public:
  virtual ~CleanupWebService() = default;
  // A GET of a script address (the delete requests).
  virtual std::optional<std::string> fetchScript(const std::string& url) = 0;
  // A whole request (the listing's requests).
  virtual std::optional<std::string> send(const HttpRequest& request) = 0;
};

namespace cleanup {

// The requests through the daemon's proxy settings; `state` gives the
// settings file's path ("ProxySetting"); none: no proxy file.
std::shared_ptr<CleanupWebService> webThroughDaemonProxy(std::shared_ptr<LDBSharedState> state);

}  // namespace cleanup
}  // namespace tarsel
