#pragma once
// LongPollClient: sends the long-poll requests of one remote-management server
// and reads their replies (LongPollProtocol).
//
// Every request: POST https://<host>:<port>/<verb>, the form body, a 100 s
// time-out, one attempt, through the configured proxy. The server's chain and
// host name are always verified; reply bodies above kMaxLongPollReplyBytes fail
// the request. Bodies may carry account values and are never traced; trace
// lines show the verb and the channel only.
//
// A call given a stop signal ends as soon as the signal stops: the transfer is
// cancelled and the call fails at once (a stopping channel or daemon does not
// wait out a pending poll).
//
// Threads: call() blocks the calling thread for up to the time-out; one object
// may be used from several threads at once (it holds no state of a request).

#include <optional>
#include <string>

#include "daemon/core/services/ProxyServices.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/remote/ServerTime.h"
#include "foundation/http/HttpError.h"
#include "foundation/http/HttpRequest.h"

namespace tarsel::remote {

class LongPollClient {
 public:
  static constexpr double kTimeoutSeconds = 100;

  struct Services {
    // Optional: without it requests go direct (no proxy).
    const ProxySettingsService* proxy = nullptr;
  };

  // `closeConnection`: send "Connection: close" (the daemon's remote-access
  // requests do; the channels keep their connection).
  LongPollClient(std::string host, std::string port, Services services, bool closeConnection = false);

  struct Outcome {
    LongPollReply reply;               // Kind::None when no usable reply came
    std::optional<HttpError> error;    // the transfer failed (or the reply was too long)
    long status = 0;                   // the HTTP status, 0 without a response
  };

  // The request of one call; fails for a server address that is not a plain
  // host name or address, or a port that is not digits.
  Result<HttpRequest> requestFor(const LongPollCall& call) const;
  // `stop` (optional) ends the call early; a stopped call fails with
  // kStoppedMessage (a signal stopped before the call sends nothing).
  Outcome call(const LongPollCall& call, StopSignal* stop = nullptr) const;
  Outcome call(LongPollForm form, const LongPollValues& values, StopSignal* stop = nullptr) const;
  static constexpr const char* kStoppedMessage = "request stopped";

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }

 private:
  std::string host_;
  std::string port_;
  Services services_;
  bool closeConnection_;
};

}  // namespace tarsel::remote
