#pragma once
// MonitorSender: sends a frame to the monitors over the local socket. The
// layers above the daemon core that report to the monitors (progress, states,
// log messages) hold this instead of the whole daemon controller, which
// implements it.
//
// Threads: any thread.

#include <optional>
#include <string>

namespace tarsel {

class Value;

class MonitorSender {
 public:
  virtual ~MonitorSender() = default;
  // With no profile: every monitor; with one: that profile's monitor.
  virtual void sendData(const Value& message, long tag, const std::optional<std::string>& profile) = 0;
  // To the clients of the account: with no profile every one; with a profile
  // only the console user's client when it is signed in to the account.
  virtual void sendData(const Value& message, long tag, const std::optional<std::string>& profile,
                        const std::string& user) = 0;
};

}  // namespace tarsel
