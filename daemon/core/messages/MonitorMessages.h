#pragma once
// MonitorMessages: the daemon's MonitorMessageService, over the registry of
// the monitors' and clients' connections (which profile's monitor or client
// each connection is, and the account each profile signed in to). Each
// delivery picks its connections there and writes the message to each as one
// frame.
//
// Threads: any thread; the registry's lock is not held while writing.
// Ownership: the registry must outlive this object.

#include "daemon/core/services/MonitorMessageService.h"
#include "foundation/users/ConnectionRegistry.h"

namespace tarsel {

class MonitorMessages final : public MonitorMessageService {
 public:
  explicit MonitorMessages(const ConnectionRegistry& connections) : connections_(connections) {}

  void toMonitors(const Value& message, long tag, const std::optional<std::string>& profile) override;
  void toClientsOfAccount(const Value& message, long tag, const std::string& account) override;
  void toClientOfProfile(const Value& message, long tag, const std::string& profile,
                         const std::string& account) override;
  bool isMonitorConnected(const std::string& profile) const override;

 private:
  const ConnectionRegistry& connections_;
};

}  // namespace tarsel
