#pragma once
// The events of a request sent with SynchronousWrapper::ConnectRequest, on the
// calling thread, in order: the response, each piece of the body, then the end
// or the failure. Each has an empty default.

#include <string_view>

#include "foundation/http/HttpError.h"
#include "foundation/http/HttpResponse.h"

namespace tarsel {

class SynchronousWrapperDelegate {
 public:
  virtual ~SynchronousWrapperDelegate() = default;
  virtual void didReceiveResponse(const HttpResponse&) {}
  virtual void didReceiveData(std::string_view) {}
  virtual void connectionDidFinishLoading() {}
  virtual void didFailWithError(const HttpError&) {}
};

}  // namespace tarsel
