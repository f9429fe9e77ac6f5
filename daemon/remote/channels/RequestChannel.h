#pragma once
// RequestChannel ("<account><machine><profile><browser>_req"): one per
// dashboard browser. It receives the browser's changes of backup sets,
// settings, schedules, periodic cleanup and the start-stop state (one-line XML
// documents) and hands each to the client's request handler once. Every pass
// ends with a 5 s wait.
//
// Threads: the loop on its queue's thread.

#include <memory>
#include <string>

#include "daemon/remote/channels/BrowserChannelOwner.h"
#include "daemon/remote/long_poll/LongPollChannel.h"

namespace tarsel::remote {

class RequestChannel final : public LongPollChannel {
 public:
  static constexpr auto kPassWait = std::chrono::seconds(5);

  RequestChannel(Clock& clock, LongPollClient client, ChannelIdentity identity,
                 std::weak_ptr<BrowserChannelOwner> owner);

 private:
  void pass() override;
  std::string startLine() const override;
  std::string stopLine() const override;

  std::weak_ptr<BrowserChannelOwner> owner_;
};

}  // namespace tarsel::remote
