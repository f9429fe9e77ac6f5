#pragma once
// BrowserChannelOwner: what a dashboard browser's channels (progress, request,
// web console) ask of the profile's remote client that made them. The client
// implements it; the channels hold it weakly and take it for each use only, so
// a client that goes ends its channels at their next pass.
//
// Threads: every member may be called from any channel's thread.

#include <memory>
#include <string>

#include "foundation/protocol/OperationStartRequest.h"

namespace tarsel::remote {

class ChannelRequestHandler;

class BrowserChannelOwner {
 public:
  virtual ~BrowserChannelOwner() = default;
  // The encoded server time the requests carry ("" without a clock).
  virtual std::string channelServerTime() const = 0;
  virtual bool isNetworkReachable() const = 0;
  // Hands an operation request (a start from the dashboard) to the
  // operation pipeline; returns at once.
  virtual void receivedCoreOperationMessageWithDetails(const OperationStartRequest& request) = 0;
  // The client's handler of the console's requests; null when the client has
  // none (the request is then traced and dropped).
  virtual std::shared_ptr<ChannelRequestHandler> requestHandler() = 0;
};

}  // namespace tarsel::remote
