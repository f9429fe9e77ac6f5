/*
 * Drains a queue of document changes by asking the settings store for each document's current text
 * and posting it to the channel the dashboard reads. A queued entry holds only the names of what
 * changed, so the text is built at send time and shows the document as it is then. The path is
 * takeOldest, then send, which maps the entry to a store call and a channel suffix, then push,
 * which stamps the server time and makes the request. The mutex covers the queue alone; the
 * services, client and identity are set at construction.
 */
#include "daemon/remote/channels/BrowserDocumentPushes.h"

#include <utility>

#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

BrowserDocumentPushes::BrowserDocumentPushes(Services services, LongPollClient client, ChannelIdentity identity)
    : services_(std::move(services)), client_(std::move(client)), identity_(std::move(identity)) {
  // requireService takes a pointer, so an empty std::function is turned into a null pointer for
  // the check. Both functions are later called without a test.
  requireService(services_.reachable ? &services_.reachable : nullptr, "BrowserDocumentPushes", "the reachability");
  requireService(services_.serverTime ? &services_.serverTime : nullptr, "BrowserDocumentPushes",
                 "the client's server time");
}

void BrowserDocumentPushes::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true);
}

void BrowserDocumentPushes::enqueue(DocumentPushRequest request) {
  MutexLock lock(mu_);
  queue_.push_back(std::move(request));
}

std::size_t BrowserDocumentPushes::pending() const {
  MutexLock lock(mu_);
  return queue_.size();
}

// The lock is released before the caller sends, so a slow request does not hold up enqueue.
std::optional<DocumentPushRequest> BrowserDocumentPushes::takeOldest() {
  MutexLock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  DocumentPushRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

void BrowserDocumentPushes::sendRequestQueueData() {
  // Entries queued while the network is away wait for a later call.
  if (!services_.reachable()) return;
  // Fetched once for the whole drain; the shared pointer keeps the store alive until the last
  // entry is sent.
  const auto store = services_.settingsStore ? services_.settingsStore() : nullptr;
  // The queue is looked at afresh on each turn, so an entry added during a send goes out in this
  // same call.
  while (auto request = takeOldest()) {
    if (!store) {
      trace("Document push of \"" + request->channelName + "\" dropped: no settings store User: " +
            identity_.userName + " Profile: " + identity_.profileName);
      continue;
    }
    send(*store, *request);
  }
}

// An entry whose channel name matches no branch, or whose type does not fit its channel, is
// dropped without a trace.
void BrowserDocumentPushes::send(const persistentStorageReadWrite& store, const DocumentPushRequest& request) {
  const std::string& profile = identity_.profileName;
  const std::string& user = identity_.userName;
  if (request.channelName == "Backupset") {
    if (request.type != "OnlineBackupSet" && request.type != "LocalBackupSet") return;
    trace("Backupset channel getBackupsetChanges. \t\t\tbrowser: " + identity_.browserId + " User: " + user +
          " Profile: " + profile);
    const auto text = store.getBackupsetChanges(request.type, profile, user);
    if (!text) return;  // a file that cannot be read safely (traced by the store)
    // The set's name is part of the channel suffix: for a profile "p1" the online set goes to
    // "Default BackupSet_p1". backupsetParseData in ChannelReadWriteOperation accepts the same two
    // names, so both sides must change together.
    const std::string set = request.type == "OnlineBackupSet" ? "Default BackupSet_" : "LocalBackupSet_";
    push(set + profile, urlEncode::encodePerRequirement(*text), "backupset");
  } else if (request.channelName == "Settings") {
    if (request.type != "Settings") return;
    // Sent even when the store could build no document.
    push("_setting", urlEncode::encodePerRequirement(store.updateSettingsInPresesistance(profile, user, true).asString()),
         "setting");
  } else if (request.channelName == "Scheduler") {
    const std::string text = store.updateSchedulerInPresesistance(profile, user, request.backupType, true).asString();
    if (text.empty() || request.type != "Scheduler") return;
    push("_sch", urlEncode::encodePerRequirement(text), "scheduler details");
  } else if (request.channelName == "archivecleanup") {
    const auto record = store.updatePeriodicCleanupSettingsInPresesistance(profile, user, true);
    if (!record) return;
    push("_archivecleanup", urlEncode::encodePerRequirement(record->asString()), "periodic cleanup");
  }
}

void BrowserDocumentPushes::push(const std::string& suffix, const std::string& content, const std::string& what) {
  const std::string st = services_.serverTime();
  // The entry has already left the queue, so without a server time it is lost, not retried.
  if (st.empty()) return;
  const auto out = client_.call(
      LongPollForm::PushStored,
      {{"cname", channelName(identity_.userName, identity_.machineId, identity_.profileName, suffix)},
       {"content", content},
       {"st", st}});
  // A reply the server gives with a status other than 200 is a refusal: the
  // push failed as surely as one whose transfer did.
  if (!out.error && out.status == 200) return;
  // One trace line serves both kinds of failure: a transfer error shows its own code, a refused
  // push shows the reply's status, such as 503.
  const long code = out.error ? out.error->code : out.status;
  trace("Error code : " + std::to_string(code) + "  while updating " + what + " in remote User: " +
        identity_.userName + " Profile: " + identity_.profileName + " ");
}

}  // namespace tarsel::remote
