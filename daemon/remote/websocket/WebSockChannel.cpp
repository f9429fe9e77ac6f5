/*
 * Runs one browser's command loop, one request per pass. What a pass learns is kept for the next
 * one: the verb and the encoded answer under the mutex, and the sequence number of the last reply.
 * A command is answered within the pass that received it, and the answer travels with the
 * following request. The owner is held weakly and locked only briefly, so a long request does not
 * keep it alive.
 */
#include "daemon/remote/websocket/WebSockChannel.h"

#include "daemon/remote/channels/ChannelRequestHandler.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

// `identity` is copied, not moved, into the base: the channel name built in the same call still
// reads it, and the order of argument evaluation is not fixed.
WebSockChannel::WebSockChannel(Clock& clock, LongPollClient client, ChannelIdentity identity,
                               std::weak_ptr<BrowserChannelOwner> owner,
                               std::shared_ptr<BrowserDocumentPushes> documents)
    : LongPollChannel(clock, std::move(client), identity,
                      remote::channelName(identity.userName, identity.machineId, identity.profileName,
                                          identity.browserId + "_websock")),
      owner_(std::move(owner)),
      documents_(std::move(documents)) {}

std::string WebSockChannel::startLine() const {
  return "Websock channel Start. \t\t\tbrowser: " + browserId() + " User: " + userName() +
         " Profile: " + identity().profileName;
}

std::string WebSockChannel::stopLine() const {
  return "Stop WebsockChannel. \t\t\tUser: " + userName() + " Profile: " + identity().profileName;
}

std::string WebSockChannel::operationType() const {
  MutexLock lock(mu_);
  return operationType_;
}

std::string WebSockChannel::responseString() const {
  MutexLock lock(mu_);
  return responseString_;
}

void WebSockChannel::begin() {
  MutexLock lock(mu_);
  operationType_ = "sub";
  responseString_.clear();
  content_.clear();
}

std::string WebSockChannel::answer(const std::string& content) {
  auto owner = owner_.lock();
  auto handler = owner ? owner->requestHandler() : nullptr;
  // The owner is released before the handler runs; the handler's own pointer is enough for the
  // call.
  owner.reset();
  if (!handler) {
    traceForBrowser("Websock channel: no request handler, the command is dropped.");
    return "";
  }
  const auto reply = handler->parseWebSockData(Value(content), std::nullopt);
  if (!reply || reply->isNull()) return "";
  return reply->isString() ? reply->string() : reply->toJson();
}

void WebSockChannel::pass() {
  std::string st;
  {
    auto owner = owner_.lock();
    if (!owner) {
      setStopOperation(true);
      return;
    }
    if (!owner->isNetworkReachable()) {
      owner.reset();
      (void)pause(kUnreachableWait);
      return;
    }
    st = owner->channelServerTime();
  }
  std::string verb;
  std::string content;
  {
    // Both fields are copied under one lock so that they belong together, and the accessors need
    // not wait while the request is out.
    MutexLock lock(mu_);
    verb = operationType_;
    content = content_;
  }
  // The form follows the content, not the verb: after an acknowledgement the verb is "websockr",
  // yet a kept answer still goes out as WebConsoleReply.
  auto call = content.empty()
                  ? callOf(LongPollForm::Subscribe, {{"cname", channelName()}, {"st", st}}, verb)
                  : callOf(LongPollForm::WebConsoleReply, {{"cname", channelName()}, {"content", content}, {"st", st}},
                           verb);
  LongPollClient::Outcome out;
  if (call) out = send(*call);
  traceError(out, "polling/fetching data from websock channel");
  const LongPollReply& reply = out.reply;
  switch (reply.kind) {
    case LongPollReply::Kind::Data: {
      // A repeated sequence number means the command was already handled; it is not run twice, and
      // the next request repeats the same verb and content.
      if (reply.sequence == sequence_.load()) return;
      const std::string text = answer(reply.content);
      {
        MutexLock lock(mu_);
        responseString_ = text;
      }
      sequence_ = reply.sequence;
      if (!reply.hasContent) return;
      MutexLock lock(mu_);
      if (!text.empty()) {
        content_ = urlEncode::encodePerRequirement(text);
        operationType_ = "websock";
      } else {
        content_.clear();
        operationType_ = "websockr";
      }
      return;
    }
    case LongPollReply::Kind::None:
    case LongPollReply::Kind::Ack: {
      // The wait after an answer still carries that answer until the next
      // command replaces it.
      sequence_ = reply.sequence;
      {
        MutexLock lock(mu_);
        operationType_ = "websockr";
      }
      // A request that brought nothing (a refused connection, a body that is
      // no reply) is tried again after a pause, never at once.
      if (reply.kind == LongPollReply::Kind::None) (void)pause(kNoReplyWait);
      return;
    }
    default:
      return;
  }
}

}  // namespace tarsel::remote
