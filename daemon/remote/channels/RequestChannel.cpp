/*
 * Each pass polls the browser's request channel once and gives a data reply with a new sequence
 * number to the owner's request handler as unparsed text. The owner is held weakly and locked only
 * briefly; once it is gone, the next pass ends the loop.
 */
#include "daemon/remote/channels/RequestChannel.h"

#include "daemon/remote/channels/ChannelRequestHandler.h"

namespace tarsel::remote {

RequestChannel::RequestChannel(Clock& clock, LongPollClient client, ChannelIdentity identity,
                               std::weak_ptr<BrowserChannelOwner> owner)
    : LongPollChannel(clock, std::move(client), identity,
                      remote::channelName(identity.userName, identity.machineId, identity.profileName,
                                          identity.browserId + "_req")),
      owner_(std::move(owner)) {}

std::string RequestChannel::startLine() const {
  return "Request channel Start. \t\t\tbrowser: " + browserId() + " User: " + userName() +
         " Profile: " + identity().profileName;
}

std::string RequestChannel::stopLine() const {
  return "Stop Request Channel. \t\t\tUser: " + userName() + " Profile: " + identity().profileName;
}

void RequestChannel::pass() {
  std::string st;
  {
    // This scope drops the owner before the long poll, so that waiting does not prolong its life.
    auto owner = owner_.lock();
    if (!owner) {
      setStopOperation(true);
      return;
    }
    if (!owner->isNetworkReachable()) {
      owner.reset();
      (void)pause(kPassWait);
      return;
    }
    st = owner->channelServerTime();
  }
  auto out = send(*buildLongPollCall(LongPollForm::SubscribeRequests, {{"cname", channelName()}, {"st", st}}));
  traceError(out, "polling request channel");
  const LongPollReply& reply = out.reply;
  if (reply.kind == LongPollReply::Kind::Data && reply.sequence != sequence_.load()) {
    if (auto owner = owner_.lock()) {
      if (auto handler = owner->requestHandler()) {
        // Handling a request may take long; only the handler is kept for it.
        owner.reset();
        handler->parseData(Value(reply.content), std::nullopt);
      } else {
        traceForBrowser("Request channel: no request handler, the request is dropped.");
      }
    }
    // Stored even if no handler took the request, so a repeat with the same number is not
    // delivered later.
    sequence_ = reply.sequence;
  } else if (reply.kind == LongPollReply::Kind::Ack) {
    sequence_ = reply.sequence;
  }
  (void)pause(kPassWait);
}

}  // namespace tarsel::remote
