// The remote client's server copy: the copy queue of its profile's documents.
#include <utility>

#include "daemon/remote/channels/ConnectedChannels.h"

namespace tarsel::remote {

// The queue is built on the first call and then shared, with copiesMu_ held throughout so that two
// callers cannot build two queues. Without a settings store the result is null and nothing is
// remembered, so a later call tries again.
std::shared_ptr<ServerCopyQueue> ConnectedChannels::serverCopies() {
  MutexLock lock(copiesMu_);
  if (copies_) return copies_;
  auto store = services_.settingsStore ? services_.settingsStore() : nullptr;
  if (!store) return nullptr;
  ServerCopyQueue::Services s;
  s.store = std::move(store);
  s.stop = services_.programStop;
  // The queue lives inside the client; its callbacks hold the client weakly.
  const std::weak_ptr<ConnectedChannels> weak = weak_from_this();
  s.serverTime = [weak] {
    auto self = weak.lock();
    return self ? self->encodedServerTime() : std::string();
  };
  s.checkAccountStatus = [weak] {
    if (auto self = weak.lock()) self->checkAccStatus();
  };
  s.addLogChanges = [weak](ServerCopyQueue&) {
    if (auto self = weak.lock()) self->addLogChangesToPersistentQueue();
  };
  // Only the web-socket flow gets a table writer. In the polling flow writeTable stays unset, and
  // the identity below carries the same choice.
  if (!params_.pollingFlow) {
    // Each copy is one asynchronous write into the server's tables.
    s.writeTable = [weak](const std::string& table, const Value& record) {
      auto self = weak.lock();
      // Both the client and its table transport are looked up at each write, so a write that comes
      // after the client is gone does nothing.
      if (!self || !self->services_.tables) return;
      (void)self->services_.tables->writeToDB(self->fetchWebSocketURLForDBReadWrite(), record, table,
                                              self->serverTimeForSockets(), false);
    };
  }
  copies_ = std::make_shared<ServerCopyQueue>(
      std::move(s), ServerCopyQueue::Identity{params_.userName, params_.profileName, params_.machineId,
                                              params_.server, params_.port, !params_.pollingFlow,
                                              params_.parentName});
  return copies_;
}

void ConnectedChannels::initializePersistence() {
  if (stop_->stopped()) return;
  auto copies = serverCopies();
  if (!copies) {
    trace("Skipped: the server copies (no settings store)");
    return;
  }
  copies->initializePersistence();
}

void ConnectedChannels::updatePersistentStorage(bool checkAccount) {
  if (stop_->stopped()) return;
  auto copies = serverCopies();
  if (!copies) {
    trace("Skipped: the server copies' write-out (no settings store)");
    return;
  }
  copies->updatePersistentStorage(checkAccount);
}

// Also reached from the queue itself, through its addLogChanges callback.
void ConnectedChannels::addLogChangesToPersistentQueue() {
  if (stop_->stopped()) return;
  if (!services_.queueLogList) {
    trace("Skipped: the dashboard's log list on the server copy (no log-list service)");
    return;
  }
  services_.queueLogList(*this);
}

// Handles a notice about a finished log change. The user, the profile and the type must all match,
// otherwise the notice belongs to another client and is dropped.
void ConnectedChannels::updateLogs(const Value& info) {
  if (info.stringFor("ProfileName") != params_.profileName || info.stringFor("UserName") != params_.userName ||
      info.stringFor("Type") != "BackupStatus")
    return;
  if (!params_.pollingFlow) {
    // No content is passed, so the parser has to supply the current log document.
    if (webSocketChannel()) pushDataForChannel("log", std::nullopt);
  }
  // The log list is queued before the write-out, so that the write-out below can already find it
  // in the queue.
  addLogChangesToPersistentQueue();
  updatePersistentStorage(false);
}

}  // namespace tarsel::remote
