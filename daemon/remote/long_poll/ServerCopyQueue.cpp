/*
 * Collects copies of a profile's documents in a queue and sends them on, either as pushes to named
 * channels or as table writes. The flag webSocketFlow picks the flow, and with it the form of an
 * entry: encoded text in data for polling, a Value for the tables. Producers fetch a document from
 * the store, enqueue it and call updatePersistentStorage, which drains the queue through the
 * chosen flow. Two locks split the work: queueMu_ covers single queue operations, persistentLock_
 * a whole drain.
 */
#include "daemon/remote/long_poll/ServerCopyQueue.h"

#include <utility>

#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

// The checks read s_ and id_ because the parameters have been moved from by then.
ServerCopyQueue::ServerCopyQueue(Services services, Identity identity)
    : s_(std::move(services)), id_(std::move(identity)) {
  requireService(s_.store.get(), "ServerCopyQueue", "the settings store");
  // A std::function is not a pointer, so its address is passed when it is set and nullptr when it
  // is empty.
  requireService(s_.serverTime ? &s_.serverTime : nullptr, "ServerCopyQueue", "the client's server time");
  if (id_.webSocketFlow)
    requireService(s_.writeTable ? &s_.writeTable : nullptr, "ServerCopyQueue", "the table writes");
}

void ServerCopyQueue::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logRemoteTrace(
      line + " \t\t\tUser: " + id_.user + " Profile: " + id_.profile, true);
}

std::optional<std::string> ServerCopyQueue::channelFor(const std::string& type) const {
  const std::string& p = id_.profile;
  if (type == "OnlineBackupSet") return channelName(id_.user, id_.machineId, p, "Default BackupSet_" + p);
  if (type == "LocalBackupSet") return channelName(id_.user, id_.machineId, p, "LocalBackupSet_" + p);
  if (type == "Settings") return channelName(id_.user, id_.machineId, p, "_setting");
  if (type == "Scheduler") return channelName(id_.user, id_.machineId, p, "_sch");
  if (type == "ArchiveCleanup") return channelName(id_.user, id_.machineId, p, "_archivecleanup");
  if (type == "AccountStatus") return channelName(id_.user, id_.machineId, p, "_accstatus");
  // The profile is left empty here, so profiles of one account on one machine share a single log
  // channel.
  if (type == "Log") return channelName(id_.user, id_.machineId, "", "_log");
  return std::nullopt;
}

// Calls the store with true and reads the result as text, where webSocketDocumentOf passes false
// and keeps the value itself. None means no document. An empty backup-set text still counts as
// one, and the callers decide whether to queue it.
std::optional<std::string> ServerCopyQueue::documentOf(const std::string& type) const {
  const auto& store = *s_.store;
  std::optional<std::string> text;
  if (type == "OnlineBackupSet" || type == "LocalBackupSet") {
    text = store.getBackupsetChanges(type, id_.profile, id_.user);
  } else if (type == "ArchiveCleanup") {
    if (auto v = store.updatePeriodicCleanupSettingsInPresesistance(id_.profile, id_.user, true)) text = v->asString();
  } else if (type == "Scheduler" || type == "Settings") {
    // The store answers a document it could not build with the empty text
    // (traced there); a built one is never empty, so "" is no document.
    const Value v = type == "Scheduler" ? store.updateSchedulerInPresesistance(id_.profile, id_.user, "online", true)
                                        : store.updateSettingsInPresesistance(id_.profile, id_.user, true);
    if (!v.asString().empty()) text = v.asString();
  }
  if (!text) return std::nullopt;
  // Encoding happens here, once, so the entry's data can go out unchanged; only "AccountStatus"
  // entries are encoded at the write-out instead.
  return urlEncode::encodePerRequirement(*text);
}

void ServerCopyQueue::enqueue(ServerCopyEntry entry) {
  MutexLock lock(queueMu_);
  queue_.push_back(std::move(entry));
}

// The lock is released before the caller writes the entry, so producers can append while a push or
// table write is under way.
std::optional<ServerCopyEntry> ServerCopyQueue::dequeue() {
  MutexLock lock(queueMu_);
  if (queue_.empty()) return std::nullopt;
  ServerCopyEntry entry = std::move(queue_.front());
  queue_.pop_front();
  return entry;
}

std::size_t ServerCopyQueue::pendingEntries() const {
  MutexLock lock(queueMu_);
  return queue_.size();
}

// An empty settings dictionary or schedule array counts as no document, which keeps it from being
// written to its table. The cleanup record is returned without that test, and a null one is
// dropped later by tableRecordOf.
std::optional<Value> ServerCopyQueue::webSocketDocumentOf(const std::string& type) const {
  const auto& store = *s_.store;
  if (type == "Settings") {
    Value v = store.updateSettingsInPresesistance(id_.profile, id_.user, false);
    if (v.isDictionary() && v.size() > 0) return v;
  } else if (type == "Scheduler") {
    Value v = store.updateSchedulerInPresesistance(id_.profile, id_.user, "online", false);
    if (v.isArray() && v.size() > 0) return v;
  } else if (type == "ArchiveCleanup") {
    return store.updatePeriodicCleanupSettingsInPresesistance(id_.profile, id_.user, false);
  }
  return std::nullopt;
}

void ServerCopyQueue::pushDataToDBForChannelType(const std::string& name) {
  // Callers use the lower-case name, while the store branches, channels and tables know the type
  // as "ArchiveCleanup". Without this mapping no entry would be queued.
  const std::string type = name == "archivecleanup" ? "ArchiveCleanup" : name;
  if (id_.webSocketFlow) {
    if (type == "OnlineBackupSet") addBackupSetDetailsToPersistentQueue("online");
    else if (type == "LocalBackupSet") addBackupSetDetailsToPersistentQueue("local");
    else if (auto doc = webSocketDocumentOf(type)) enqueue({type, std::string(), std::move(*doc)});
  } else if (type == "OnlineBackupSet" || type == "LocalBackupSet" || type == "Settings" || type == "Scheduler" ||
             type == "ArchiveCleanup") {
    // Unlike initializePersistence, this queues an empty text too, so a change that leaves a
    // backup set empty still reaches its channel.
    if (auto data = documentOf(type)) enqueue({type, std::move(*data), Value()});
  }
  // Runs even when nothing was queued, so entries left by other producers go out now.
  updatePersistentStorage(false);
}

void ServerCopyQueue::addBackupSetDetailsToPersistentQueue(const std::string& selector) {
  const auto& store = *s_.store;
  // Both sets are fetched whatever the selector is; it only decides which of them is queued.
  auto online = store.getBackupSetSizeDetailsForBackupType("OnlineBackupSet", id_.profile, id_.user, false);
  auto local = store.getBackupSetSizeDetailsForBackupType("LocalBackupSet", id_.profile, id_.user, false);
  if (online && (selector.empty() || selector == "online"))
    enqueue({"OnlineBackupSetSizeDetails", std::string(), std::move(*online)});
  if (local && (selector.empty() || selector == "local"))
    enqueue({"LocalBackupSetSizeDetails", std::string(), std::move(*local)});
}

void ServerCopyQueue::initializePersistence() {
  trace("Initialize persistence.");
  if (id_.webSocketFlow) {
    if (auto doc = webSocketDocumentOf("ArchiveCleanup")) enqueue({"ArchiveCleanup", std::string(), std::move(*doc)});
    // The empty selector matches both tests, giving the online set first and then the local one.
    addBackupSetDetailsToPersistentQueue("");
    for (const char* type : {"Scheduler", "Settings"})
      if (auto doc = webSocketDocumentOf(type)) enqueue({type, std::string(), std::move(*doc)});
    // The callback gets this queue and adds its entry through enqueue. It must run before the
    // write-out below for the log to go out with this copy, and no lock of this class is held
    // meanwhile.
    if (s_.addLogChanges) s_.addLogChanges(*this);
    else trace("No log list in the server copy: no log-list service");
    updatePersistentStorage(false);
    return;
  }
  if (auto data = documentOf("ArchiveCleanup")) enqueue({"ArchiveCleanup", std::move(*data), Value()});
  // An empty backup set is left out of a complete copy.
  for (const char* type : {"OnlineBackupSet", "LocalBackupSet"})
    if (auto data = documentOf(type); data && !data->empty()) enqueue({type, std::move(*data), Value()});
  if (auto data = documentOf("Scheduler")) enqueue({"Scheduler", std::move(*data), Value()});
  if (auto data = documentOf("Settings")) enqueue({"Settings", std::move(*data), Value()});
  if (s_.addLogChanges) s_.addLogChanges(*this);
  else trace("No log list in the server copy: no log-list service");
  updatePersistentStorage(false);
}

// The lock is held to the end, account check included, so another write-out waits until the check
// returns. The check must therefore not start a write-out on this same queue and wait for it.
void ServerCopyQueue::updatePersistentStorage(bool checkAccount) {
  MutexLock lock(persistentLock_);
  if (id_.webSocketFlow) updatePersistentStorageForWebSocketFlow();
  else updatePersistentStorageForPollingFlow();
  if (!checkAccount) return;
  if (s_.checkAccountStatus) s_.checkAccountStatus();
  else trace("Skipped: the account-status check after the server copy (no check)");
}

void ServerCopyQueue::updatePersistentStorageForPollingFlow() {
  // Ends at the first moment the queue is seen empty. Each entry is off the queue before its write
  // and is not put back afterwards.
  while (auto entry = dequeue()) {
    const auto channel = channelFor(entry->type);
    if (!channel) continue;  // no channel in this flow (size details): dropped
    // Account-status data arrives as plain text, while the other entries are encoded already;
    // encoding those again would change what the server stores.
    const std::string content =
        entry->type == "AccountStatus" ? urlEncode::encodePerRequirement(entry->data) : entry->data;
    // The server time is asked for again with each entry, so a long drain does not go on using the
    // value it started with.
    s_.store->writeToServer(id_.server, id_.port, *channel, content, s_.serverTime(), 0, s_.stop);
  }
}

// Builds the row without touching the queue. For user "Ann", profile "bob" and no parent, a
// "Settings" entry gives table "settings" with cname and aname "ann" and pname "bob".
std::optional<std::pair<std::string, Value>> ServerCopyQueue::tableRecordOf(const ServerCopyEntry& entry) const {
  const std::string& p = id_.profile;
  std::string table;
  Value content;
  if (entry.type == "OnlineBackupSetSizeDetails" || entry.type == "LocalBackupSetSizeDetails") {
    // The same set names that channelFor puts at the end of its channels, so a set is called alike
    // in both flows.
    const std::string name = (entry.type == "OnlineBackupSetSizeDetails" ? "Default BackupSet_" : "LocalBackupSet_") + p;
    table = "backupset";
    content = Value::makeArray();
    content.push(Value::makeDictionary(
        {{"bkpsetname", name}, {"bkpcontent", MVUtility::getJSONstringFromObject(entry.value)}}));
  } else if (entry.type == "Settings" || entry.type == "Scheduler" || entry.type == "ArchiveCleanup") {
    table = entry.type == "Settings" ? "settings" : entry.type == "Scheduler" ? "scheduler" : "config";
    content = entry.value;
  } else if (entry.type == "Log") {
    // Tested before the conversion to JSON text, since the dictionary built from it would never be
    // null and would pass the check further down.
    if (entry.value.isNull()) return std::nullopt;
    table = "logs";
    content = Value::makeDictionary({{"logdata", MVUtility::getJSONstringFromObject(entry.value)}});
  } else {
    return std::nullopt;
  }
  // Catches a settings, scheduler or cleanup entry without a value, such as one built with text
  // data only.
  if (content.isNull()) return std::nullopt;
  // Names go into the rows as lower-cased copies.
  const std::string account = MVUtility::modifyMervoUserName(id_.user);
  // Without a parent the account stands as its own, so "aname" is filled in either case.
  const std::string parent = id_.parent.empty() ? account : MVUtility::modifyMervoUserName(id_.parent);
  Value record = Value::makeDictionary(
      {{"cname", account}, {"aname", parent}, {"pname", p}, {"mid", id_.machineId}, {"content", std::move(content)}});
  return std::make_pair(table, std::move(record));
}

void ServerCopyQueue::updatePersistentStorageForWebSocketFlow() {
  while (auto entry = dequeue()) {
    auto write = tableRecordOf(*entry);
    if (!write) continue;  // no table in this flow: dropped
    if (entry->type == "OnlineBackupSetSizeDetails")
      MVBackupProgressLogger::progressLogger().logRemoteTrace(
          "Updating DB with Online backupset Changes for  user " + id_.user + " profile " + id_.profile + "\n", true);
    // Rows are handed over in queue order under persistentLock_, so a slow hand-over delays other
    // write-outs but not producers calling enqueue.
    s_.writeTable(write->first, write->second);
  }
}

}  // namespace tarsel::remote
