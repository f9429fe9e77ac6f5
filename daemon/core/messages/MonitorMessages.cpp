/*
 * Forwards each delivery to the connection registry, the methods differing in whether monitors or
 * clients are addressed and by which filters.
 */
#include "daemon/core/messages/MonitorMessages.h"

namespace tarsel {

void MonitorMessages::toMonitors(const Value& message, long tag, const std::optional<std::string>& profile) {
  connections_.sendToMonitors(message, tag, profile);
}

// Passes no profile, so the account is the only filter; toClientOfProfile hands on both.
void MonitorMessages::toClientsOfAccount(const Value& message, long tag, const std::string& account) {
  connections_.sendToClients(message, tag, std::nullopt, account);
}

void MonitorMessages::toClientOfProfile(const Value& message, long tag, const std::string& profile,
                                        const std::string& account) {
  connections_.sendToClients(message, tag, profile, account);
}

bool MonitorMessages::isMonitorConnected(const std::string& profile) const {
  return connections_.monitorConnected(profile);
}

}  // namespace tarsel
