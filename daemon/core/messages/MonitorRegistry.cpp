/*
 * Keeps three separate tables under one lock: open connections, reported unfinished work and held
 * messages. Each method locks for its whole body, and the readers return copies, so callers can go
 * through them without the lock while other threads change the tables.
 */
#include "daemon/core/messages/MonitorRegistry.h"

#include <algorithm>

namespace tarsel {

void MonitorRegistry::accepted(std::shared_ptr<LocalSocketConnection> connection) {
  MutexLock lock(mu_);
  connectedSockets_.push_back(std::move(connection));
}

bool MonitorRegistry::disconnected(const std::shared_ptr<LocalSocketConnection>& connection) {
  MutexLock lock(mu_);
  const auto before = connectedSockets_.size();
  // Compares pointers, so only the very same connection object is removed; the change in size
  // tells whether it was there.
  connectedSockets_.erase(std::remove(connectedSockets_.begin(), connectedSockets_.end(), connection),
                          connectedSockets_.end());
  return connectedSockets_.size() != before;
}

std::vector<std::shared_ptr<LocalSocketConnection>> MonitorRegistry::connectedSockets() const {
  MutexLock lock(mu_);
  return connectedSockets_;
}

void MonitorRegistry::recordInProgress(const std::string& account, const std::string& profile, Value inProgress) {
  MutexLock lock(mu_);
  // Account "a" at profile "p" is stored under "a: p".
  incompleteInprogress_[account + ": " + profile] = std::move(inProgress);
}

std::map<std::string, Value> MonitorRegistry::incompleteInprogress() const {
  MutexLock lock(mu_);
  return incompleteInprogress_;
}

void MonitorRegistry::holdForMonitor(const std::string& profile, Value message) {
  MutexLock lock(mu_);
  heldMessages_[profile] = std::move(message);
}

std::optional<Value> MonitorRegistry::takeHeldMessage(const std::string& profile) {
  MutexLock lock(mu_);
  auto it = heldMessages_.find(profile);
  if (it == heldMessages_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry; a second call finds nothing.
  Value message = std::move(it->second);
  heldMessages_.erase(it);
  return message;
}

}  // namespace tarsel
