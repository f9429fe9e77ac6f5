/*
 * Subscribes to the account's channel once per pass, stamps each request with the channel's own
 * clock and hands new data to the receiver. The last sequence number seen links one pass to the
 * next and keeps a repeated reply from being delivered twice. The clock pointer is shared between
 * threads under mu_.
 */
#include "daemon/remote/propagation/PropagationChannel.h"

#include <stdexcept>

#include "foundation/utils/MVUtility.h"

namespace tarsel::remote {

PropagationChannel::PropagationChannel(Clock& clock, LongPollClient client, ChannelIdentity identity,
                                       Services services)
    : LongPollChannel(clock, std::move(client), identity, MVUtility::modifyMervoUserName(identity.userName) + "_prop"),
      services_(std::move(services)) {
  if (!services_.loop) throw std::invalid_argument("PropagationChannel needs the remote run loop");
  if (!services_.runningProfiles) throw std::invalid_argument("PropagationChannel needs the running profiles");
}

// Covers a channel destroyed without end() having run; after end() the pointer is already null and
// the call does nothing.
PropagationChannel::~PropagationChannel() { stopClock(); }

std::string PropagationChannel::startLine() const {
  return "Propagation channel Start. \t\t\tbrowser: " + browserId() + " User: " + userName() +
         " Profile: " + identity().profileName;
}

std::string PropagationChannel::stopLine() const {
  return "stop Propagation Channel. \t\t\tUser: " + userName() + " Profile: " + identity().profileName;
}

void PropagationChannel::propagationServerTime(const std::string& encodedServerTime) {
  // Built before the lock is taken, so mu_ covers just the swap, and a constructor that throws
  // leaves the previous clock in place.
  auto made = std::make_unique<ServerClock>(*services_.loop, encodedServerTime);
  std::unique_ptr<ServerClock> old;
  {
    MutexLock lock(mu_);
    old = std::move(clock_);
    clock_ = std::move(made);
  }
  // Stopped after mu_ is released, so a caller of serverTime() does not wait for the stop.
  if (old) old->stop();
}

std::string PropagationChannel::serverTime() const {
  MutexLock lock(mu_);
  return clock_ ? clock_->serverTime() : std::string();
}

bool PropagationChannel::clockRunning() const {
  MutexLock lock(mu_);
  return clock_ != nullptr;
}

void PropagationChannel::stopClock() {
  std::unique_ptr<ServerClock> old;
  {
    MutexLock lock(mu_);
    old = std::move(clock_);
  }
  if (old) old->stop();
}

// The clock ends with its channel: a channel restarted for the account gets a
// clock of its own, and no timer is left behind.
void PropagationChannel::end() { stopClock(); }

void PropagationChannel::pass() {
  if (!reachable_.load()) {
    (void)pause(kPassWait);
    return;
  }
  auto out = send(*buildLongPollCall(LongPollForm::Subscribe, {{"cname", channelName()}, {"st", serverTime()}}));
  traceError(out, "polling propagation channel");
  const LongPollReply& reply = out.reply;
  // With sequence_ at 7, a second reply numbered 7 is skipped and one numbered 8 is delivered. The
  // test is for inequality, so a lower number also counts as new.
  if (reply.kind == LongPollReply::Kind::Data && reply.sequence != sequence_.load()) {
    const std::vector<std::string> profiles = services_.runningProfiles(userName());
    trace("Data received by account to account propagation : " + reply.content + ". \t\t\tUser: " + userName() +
          " Profile: " + identity().profileName);
    if (services_.receiver) services_.receiver->parsePropagationData(reply.content, userName(), profiles);
    else trace("Propagation channel: no receiver of the account's propagation, the message is dropped.");
    // Set once the receiver has returned. It also advances when there is no receiver, so a dropped
    // message is not taken up from a repeat.
    sequence_ = reply.sequence;
  } else if (reply.kind == LongPollReply::Kind::Ack) {
    sequence_ = reply.sequence;
  }
  (void)pause(kPassWait);
}

}  // namespace tarsel::remote
