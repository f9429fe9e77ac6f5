#pragma once
// ServerCopyQueue: the server's copy of one profile's documents in the polling
// flow (the requestQueue and persistentLock of the profile's remote client).
//
// Every change, and a complete copy when remote management starts or is
// switched on, becomes an entry {type, data} at the end of a first-in
// first-out queue; a write-out takes the entries off in order and stores each
// one as the content of its channel on the long-poll server ("push" with
// ps=1, through the settings store's writeToServer). Entries of one type are
// not merged; the queue has no size limit.
//
// Channel names, with u the account in lower case, m the machine id and p the
// profile:
//   OnlineBackupSet  u m p "Default BackupSet_" p
//   LocalBackupSet   u m p "LocalBackupSet_" p
//   Settings         u m p "_setting"
//   Scheduler        u m p "_sch"
//   ArchiveCleanup   u m p "_archivecleanup"
//   AccountStatus    u m p "_accstatus"   (data request-value encoded here)
//   Log              u m "_log"           (every profile of the account)
// An entry of any other type (a size-detail entry) is taken off and dropped.
//
// In the web-socket flow the same queue feeds the server's tables instead:
// each entry becomes one asynchronous table write of {"cname", "aname",
// "pname", "mid", "content"} (Services::writeTable), the documents in their
// dictionary forms:
//   Settings                   settings    the settings dictionary
//   Scheduler                  scheduler   the array of schedule records
//   ArchiveCleanup             config      the cleanup dictionary
//   OnlineBackupSetSizeDetails backupset   [{"bkpsetname": "Default BackupSet_" p, "bkpcontent": JSON text}]
//   LocalBackupSetSizeDetails  backupset   the same with "LocalBackupSet_" p
//   Log                        logs        {"logdata": JSON text}
// Entries of any other type (the backup sets' path lists, the account
// status) are taken off and dropped.
//
// Threads: producers append from any thread under the queue's own lock; a
// write-out holds the write-out lock for its whole length, so two write-outs
// never interleave and each entry is written exactly once. An entry appended
// while a write-out runs goes out with it when it arrives before the queue is
// seen empty, else with the next one. The pushes themselves are asynchronous.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/ServerTime.h"
#include "foundation/values/Value.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel::remote {

struct ServerCopyEntry {
  std::string type;
  std::string data;  // in the polling flow: text, request-value encoded
  Value value;       // in the web-socket flow: the document (null: none)
};

class ServerCopyQueue {
 public:
  // Who the copy belongs to and where it goes.
  struct Identity {
    std::string user;       // the account
    std::string profile;    // the local user
    std::string machineId;  // the client's macID
    std::string server;     // the long-poll server's host
    std::string port;
    bool webSocketFlow = false;  // the copies go to the server's tables
    std::string parent;          // the parent (administrator) account, "" for none
  };
  struct Services {
    // required: builds the documents and sends the pushes
    std::shared_ptr<const persistentStorageReadWrite> store;
    // required: the client's current server time ("" while it has none:
    // the entries are taken off and nothing is sent)
    std::function<std::string()> serverTime;
    // optional: the account-status check after a write-out that asks for
    // it; without it the check is traced as skipped
    std::function<void()> checkAccountStatus;
    // optional: queues the "Log" entry of a complete copy (the dashboard's
    // log list); without it a complete copy goes out without that entry
    // (traced)
    std::function<void(ServerCopyQueue&)> addLogChanges;
    // Required in the web-socket flow: one asynchronous write of `record`
    // into `table` (the client's table transport; blocks at most for handing
    // it over).
    std::function<void(const std::string& table, const Value& record)> writeTable;
    // Optional: the program's stop, handed to the polling flow's pushes
    // (see persistentStorageReadWrite::writeToServer); without it they run
    // their course.
    std::shared_ptr<StopSignal> stop;
  };

  ServerCopyQueue(Services services, Identity identity);

  // The polling-flow channel name of an entry type; none for a type without one.
  std::optional<std::string> channelFor(const std::string& type) const;

  // Queues the current copy of one document ("OnlineBackupSet",
  // "LocalBackupSet", "Settings", "Scheduler" or "archivecleanup"; in the
  // web-socket flow a set's size details) and writes the queue out; any other name only writes the queue out. A
  // document that is not produced gives no entry; an empty text is queued.
  void pushDataToDBForChannelType(const std::string& name);
  // Queues a complete copy in order (cleanup record, online and local
  // backup sets when not empty (web-socket flow: their size details),
  // scheduler, settings, log) and writes it out.
  void initializePersistence();
  // Appends an entry (the log and account-status producers).
  void enqueue(ServerCopyEntry entry);
  // Web-socket flow: queues the size details of the online set (as
  // "OnlineBackupSetSizeDetails") when `selector` is "" or "online", then of
  // the local set ("LocalBackupSetSizeDetails") when it is "" or "local";
  // a set whose details are not produced gives no entry. Both are read
  // before either is queued. Writes nothing out.
  void addBackupSetDetailsToPersistentQueue(const std::string& selector);
  // One write-out under the write-out lock; then, with `checkAccount`, the
  // account-status check.
  void updatePersistentStorage(bool checkAccount);

  std::size_t pendingEntries() const;

 private:
  std::optional<ServerCopyEntry> dequeue();
  // The document of one type in its polling-flow form; none when not produced.
  std::optional<std::string> documentOf(const std::string& type) const;
  // The document of one type in its web-socket form; none when not produced.
  std::optional<Value> webSocketDocumentOf(const std::string& type) const;
  void updatePersistentStorageForPollingFlow();
  void updatePersistentStorageForWebSocketFlow();
  // The web-socket flow's table and record of an entry; none to drop it.
  std::optional<std::pair<std::string, Value>> tableRecordOf(const ServerCopyEntry& entry) const;
  void trace(const std::string& line) const;

  Services s_;
  const Identity id_;
  mutable Mutex queueMu_;
  std::deque<ServerCopyEntry> queue_ TARSEL_GUARDED_BY(queueMu_);
  Mutex persistentLock_;
};

}  // namespace tarsel::remote
