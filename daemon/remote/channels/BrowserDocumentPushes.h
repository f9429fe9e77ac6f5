#pragma once
// BrowserDocumentPushes: the document pushes queued on a dashboard browser's
// web-console channel when a document of the profile changes on this
// computer (its settings, a schedule, a backup set, the periodic-cleanup
// settings). sendRequestQueueData takes the entries off oldest first and
// pushes each document, as the settings store builds it for the server copy,
// to its stored channel ("push" with ps=1). Each push is sent once: a
// failure (a failed transfer, or a reply with a status other than 200) is
// traced and the entry is gone. While the network is unreachable
// the entries wait for a later call.
//
// Only a web-console channel holds these: a progress channel's queue carries
// progress lines, which it would push as such.
//
// Threads: enqueue from any thread; sendRequestQueueData blocks the calling
// thread for each request (up to the long-poll time-out). Two calls at once
// each take different entries.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/remote/long_poll/LongPollChannel.h"
#include "daemon/remote/long_poll/LongPollClient.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel::remote {

// One queued push.
struct DocumentPushRequest {
  std::string channelName;  // "Backupset", "Settings", "Scheduler" or "archivecleanup"
  std::string type;         // the change as named: "OnlineBackupSet", "LocalBackupSet", "Settings", ...
  std::string backupType;   // "Scheduler" only: which set's schedule ("online", "local")
};

class BrowserDocumentPushes {
 public:
  struct Services {
    // Optional: the settings store that builds the documents; without one
    // every entry is taken off and traced.
    std::function<std::shared_ptr<const persistentStorageReadWrite>()> settingsStore;
    // Required: whether the network is reachable, and the client's encoded
    // server time ("" without one: entries are taken off unsent).
    std::function<bool()> reachable;
    std::function<std::string()> serverTime;
  };

  BrowserDocumentPushes(Services services, LongPollClient client, ChannelIdentity identity);

  void enqueue(DocumentPushRequest request);
  void sendRequestQueueData();
  std::size_t pending() const;

 private:
  std::optional<DocumentPushRequest> takeOldest();
  void send(const persistentStorageReadWrite& store, const DocumentPushRequest& request);
  // One push of `content` (request-value encoded) to the document channel
  // `suffix` of the profile; `what` names it in the failure line.
  void push(const std::string& suffix, const std::string& content, const std::string& what);
  void trace(const std::string& line) const;

  Services services_;
  const LongPollClient client_;
  const ChannelIdentity identity_;
  mutable Mutex mu_;
  std::deque<DocumentPushRequest> queue_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel::remote
