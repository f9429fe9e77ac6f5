#pragma once
// ConnectedChannelsBrowsers: the browser monitor of a remote client (polling
// flow), the browser lists in both forms, the removal of inactive browsers and
// the channels of a browser. It holds no state of its own: the browsers, the
// channels, their lock and the monitor thread are the client's, reached
// through its reference to it (ConnectedChannels names it a friend and makes
// it in its constructor).

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/remote/channels/ConnectedChannels.h"

namespace tarsel::remote {

class ConnectedChannelsBrowsers {
 public:
  explicit ConnectedChannelsBrowsers(ConnectedChannels& c) : c_(c) {}
  ConnectedChannelsBrowsers(const ConnectedChannelsBrowsers&) = delete;
  ConnectedChannelsBrowsers& operator=(const ConnectedChannelsBrowsers&) = delete;

  // Starts the monitor thread (once); it ends when the client stops.
  void startMonitorThread();
  // One round of the monitor: the browser-list request and its reply.
  void monitorRound();
  // The two forms of the browser list; `decodedServerTime` as decoded.
  void setMachineListWithJSONData(const Value& browsers, const std::string& decodedServerTime);
  void setMachineListWithJSONDataForMervo(const Value& reply, const std::string& decodedServerTime);
  void startOperatonChannels(const std::string& browserId);
  void stopProgressWeb(const std::string& operation, const std::string& userName, const std::string& progressType,
                       const std::string& browserId);
  void removeAllBrowsers();
  // After each active browser of a list: the account's log list is queued
  // again when the profile's records changed in the last 10 s or there are
  // none (the caller writes the server copy out after).
  void watchForLogChangesInPastHour();
  // See ConnectedChannels::queueDocumentPush.
  bool queueDocumentPush(const DocumentPushRequest& request);

 private:
  struct BrowserEntry {
    std::string bid;
    std::int64_t time = 0;
    std::string stage;
    Value raw;  // the entry as it came (first form)
  };
  // Steps 1-5 of one entry; true when the entry counted (not skipped).
  bool handleBrowserEntry(const BrowserEntry& entry, std::int64_t now, bool secondForm, bool& inactive);
  void removeInactiveBrowsers(const std::vector<BrowserEntry>& entries);
  void removeInactiveBrowsersForMervo(const std::vector<std::string>& browserIds);
  void stopChannelsOf(const std::string& browserId);
  void ensurePropagation(const std::string& browserId);

  ConnectedChannels& c_;
};

}  // namespace tarsel::remote
