#pragma once
// PrivateBus: a dbus-daemon of its own for one test (a session-bus
// configuration listening on a socket in a temporary folder), ended by its pid
// when the object goes.

#include <string>

namespace tarsel::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the bus could not be started (dbus-daemon missing).
  const std::string& address() const { return address_; }
  bool running() const { return pid_ > 0 && !address_.empty(); }

 private:
  std::string folder_;
  std::string address_;
  int pid_ = -1;
};

}  // namespace tarsel::test
