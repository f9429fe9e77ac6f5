#pragma once
// WebSockChannel ("<account><machine><profile><browser>_websock"): one per
// dashboard browser, a long-poll channel despite its name. It receives the
// console's commands, has the client's request handler answer each, and sends
// the answer with its next request (verb "websock"); otherwise it waits for
// the next command with "websockr". The first request is a "sub".
//
// It does not wait between requests, except while the network is unreachable
// (30 s) and after a request that brought no reply at all (5 s: a refused
// connection would otherwise make it spin).
//
// It also holds the browser's queued document pushes (BrowserDocumentPushes):
// the profile's client queues a changed document here and has it sent.
//
// Threads: the loop on its queue's thread; the accessors from any thread.

#include <memory>
#include <string>

#include "daemon/remote/channels/BrowserChannelOwner.h"
#include "daemon/remote/channels/BrowserDocumentPushes.h"
#include "daemon/remote/long_poll/LongPollChannel.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel::remote {

class WebSockChannel final : public LongPollChannel {
 public:
  static constexpr auto kUnreachableWait = std::chrono::seconds(30);
  static constexpr auto kNoReplyWait = std::chrono::seconds(5);

  // `documents`: the browser's document pushes (none: a change request finds
  // no queue here).
  WebSockChannel(Clock& clock, LongPollClient client, ChannelIdentity identity,
                 std::weak_ptr<BrowserChannelOwner> owner,
                 std::shared_ptr<BrowserDocumentPushes> documents = nullptr);

  const std::shared_ptr<BrowserDocumentPushes>& documentPushes() const { return documents_; }

  std::string operationType() const;
  // The handler's last answer.
  std::string responseString() const;

 private:
  void begin() override;
  void pass() override;
  std::string startLine() const override;
  std::string stopLine() const override;
  // The answer a command gets ("" for none).
  std::string answer(const std::string& content);

  std::weak_ptr<BrowserChannelOwner> owner_;
  const std::shared_ptr<BrowserDocumentPushes> documents_;
  mutable Mutex mu_;
  std::string operationType_ TARSEL_GUARDED_BY(mu_) = "sub";
  std::string responseString_ TARSEL_GUARDED_BY(mu_);
  // The content the next request carries ("" for the plain wait "seq=1").
  std::string content_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel::remote
