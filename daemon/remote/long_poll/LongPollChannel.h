#pragma once
// LongPollChannel: the common part of the long-poll channels of remote
// management (a dashboard browser's progress, request and web-console
// channels, an account's propagation channel). Each is an operation of its
// owner's channel queue that loops, one request per pass, until it is
// stopped: the request is a form POST of the long-poll protocol, the reply is
// read by its rules (kind, sequence, content).
//
// A data message is handled once: the sequence number of the last one handled
// is kept, and a reply repeating it is not handed on again.
//
// Stopping ends every wait at once, a request under way included (its
// transfer is cancelled), so a stopping channel never waits out a poll.
//
// Threads: the loop runs on the queue's thread; setStopOperation, the
// reachability flag and the accessors from any thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "daemon/remote/long_poll/LongPollClient.h"
#include "daemon/remote/ServerTime.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/OperationQueue.h"

namespace tarsel::remote {

// Who a channel works for.
struct ChannelIdentity {
  std::string userName;
  std::string profileName;
  std::string machineId;
  std::string browserId;  // "" for the propagation channel
};

class LongPollChannel : public Operation {
 public:
  LongPollChannel(Clock& clock, LongPollClient client, ChannelIdentity identity, std::string channelName);

  const ChannelIdentity& identity() const { return identity_; }
  const std::string& browserId() const { return identity_.browserId; }
  const std::string& userName() const { return identity_.userName; }
  // The channel's name as the server knows it (before the form escaping).
  const std::string& channelName() const { return channelName_; }
  std::int64_t sequence() const { return sequence_.load(); }

  // The owner asks the channel to stop: every wait ends now, the loop at its
  // next test. Stopping cannot be undone.
  void setStopOperation(bool stop);
  bool stopOperation() const { return stop_.stopped(); }

 protected:
  void main() final;
  // One pass of the channel.
  virtual void pass() = 0;
  // The start and stop lines of the trace.
  virtual std::string startLine() const = 0;
  virtual std::string stopLine() const = 0;
  // Before the first pass and after the last.
  virtual void begin() {}
  virtual void end() {}

  // Waits `d` of the clock's time; true when the channel was stopped.
  bool pause(Clock::Duration d) { return stop_.waitFor(clock_, d); }
  // The request; it ends at once (failing) when the channel stops.
  LongPollClient::Outcome send(const LongPollCall& call) { return client_.call(call, &stop_); }
  // The call of `form` with its verb replaced (a plain request sent with the
  // verb the channel's state asks for); an empty verb keeps the form's.
  static Result<LongPollCall> callOf(LongPollForm form, const LongPollValues& values, const std::string& verb = "");
  // "Error code : <code>  while <what> User: <user> Profile: <profile> ".
  void traceError(const LongPollClient::Outcome& out, const std::string& what) const;
  // "<line> \t\t\tbrowser: <id> User: <user> Profile: <profile> ".
  void traceForBrowser(const std::string& line) const;
  static void trace(const std::string& line);

  Clock& clock_;
  std::atomic<std::int64_t> sequence_{0};

 private:
  LongPollClient client_;
  const ChannelIdentity identity_;
  const std::string channelName_;
  StopSignal stop_;
};

}  // namespace tarsel::remote
