#pragma once
// ChannelRequestHandler: what a profile's console channels hand a request to.
// A document or start-stop change answers nothing; a command returns the
// answer its channel sends back to the console. In the polling flow the data
// is the request's XML text and the channel argument is ignored (the item's
// "channel" attribute decides); in the web-socket flow the data is the frame's
// decoded content and the channel its "channeltype".
//
// Threads: called on the thread of the channel that received the request,
// which it blocks while its handlers work.

#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel::remote {

class ChannelRequestHandler {
 public:
  virtual ~ChannelRequestHandler() = default;
  // A change of a document ("backupset", "settings", "scheduler",
  // "archivecleanup") or of the start-stop state.
  virtual void parseData(const Value& data, const std::optional<std::string>& channel) = 0;
  // A command ("restore", "info", "log", "treeview", "startstop" and the
  // web-socket commands): its answer, or none.
  virtual std::optional<Value> parseWebSockData(const Value& data, const std::optional<std::string>& channel) = 0;
};

}  // namespace tarsel::remote
