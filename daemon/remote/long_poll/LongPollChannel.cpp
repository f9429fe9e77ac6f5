/*
 * Runs the loop shared by the long-poll channels and words their trace lines. main calls the
 * subclass's pass again and again until the channel is stopped or the operation cancelled. The
 * test comes only between passes, so a pass has to return soon after a stop; pause and send help
 * by watching the same signal.
 */
#include "daemon/remote/long_poll/LongPollChannel.h"

#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel::remote {

// `clock` is kept by reference and must outlive the channel. The base reads channelName before the
// last initializer moves it away.
LongPollChannel::LongPollChannel(Clock& clock, LongPollClient client, ChannelIdentity identity,
                                 std::string channelName)
    : Operation({}, channelName),
      clock_(clock),
      client_(std::move(client)),
      identity_(std::move(identity)),
      channelName_(std::move(channelName)) {}

void LongPollChannel::setStopOperation(bool stop) {
  if (!stop) return;
  stop_.stop();
}

void LongPollChannel::main() {
  trace(startLine());
  // begin and end frame the loop even when a stop came early and no pass runs.
  begin();
  while (!stop_.stopped() && !isCancelled()) pass();
  end();
  trace(stopLine());
}

Result<LongPollCall> LongPollChannel::callOf(LongPollForm form, const LongPollValues& values, const std::string& verb) {
  auto call = buildLongPollCall(form, values);
  if (call && !verb.empty()) call->verb = verb;
  return call;
}

void LongPollChannel::traceError(const LongPollClient::Outcome& out, const std::string& what) const {
  // A request ended by the channel's own stop is no failure to report.
  if (!out.error || stop_.stopped()) return;
  trace("Error code : " + std::to_string(out.error->code) + "  while " + what + " User: " + identity_.userName +
        " Profile: " + identity_.profileName + " ");
}

void LongPollChannel::traceForBrowser(const std::string& line) const {
  trace(line + " \t\t\tbrowser: " + identity_.browserId + " User: " + identity_.userName +
        " Profile: " + identity_.profileName + " ");
}

void LongPollChannel::trace(const std::string& line) {
  MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true);
}

}  // namespace tarsel::remote
