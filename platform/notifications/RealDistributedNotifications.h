#pragma once
// RealDistributedNotifications: distributed notifications as D-Bus signals
// (sd-bus), in the shape described in DistributedNotifications.h.
//
// Two connections to the chosen bus: one that only sends (post, any thread,
// under a lock) and one that a watch thread of its own serves, delivering the
// signals to the observers. The monitors use the user's session bus; tests
// give the address of a private bus (a dbus-daemon they start).
//
// A signal whose body is not "sss", or whose user information is not a JSON
// object, is delivered with null user information (a trace line says so);
// nothing in it can stop the watch thread.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/runtime/Mutex.h"
#include "platform/events/FdWatchThread.h"

struct sd_bus;
struct sd_bus_slot;

namespace tarsel {

class RealDistributedNotifications final : public DistributedNotifications {
 public:
  static constexpr const char* kObjectPath = "/org/tarsel/Notifications";
  static constexpr const char* kInterface = "org.tarsel.Notifications";
  static constexpr const char* kMember = "Notification";

  // The bus named by DBUS_SESSION_BUS_ADDRESS (else the user's default
  // session bus); an error when there is none.
  static Result<std::unique_ptr<RealDistributedNotifications>> onSessionBus();
  // The bus at a D-Bus address ("unix:path=/tmp/x/bus").
  static Result<std::unique_ptr<RealDistributedNotifications>> onBusAddress(const std::string& address);

  ~RealDistributedNotifications() override;

  ObserverId addObserver(const std::string& name, Handler handler) override;
  void removeObserver(ObserverId id) override;
  Status post(const std::string& name, const std::string& object = {}, const Value& userInfo = {}) override;

 private:
  RealDistributedNotifications() = default;
  Status open(const std::string& address);
  friend struct NotificationSignal;  // the bus callback (in the source)
  void deliver(const DistributedNotification& note);

  Mutex sendMu_;
  sd_bus* sendBus_ TARSEL_GUARDED_BY(sendMu_) = nullptr;
  sd_bus* watchBus_ = nullptr;  // the watch thread's alone once it runs
  sd_bus_slot* slot_ = nullptr;
  FdWatchThread watch_;

  Mutex mu_;
  ObserverId nextId_ TARSEL_GUARDED_BY(mu_) = 1;
  std::map<ObserverId, std::pair<std::string, std::shared_ptr<Handler>>> observers_ TARSEL_GUARDED_BY(mu_);
  // Held while a handler runs, so removeObserver waits for a running call.
  Mutex deliveryMu_;
  std::atomic<std::thread::id> deliveryThread_{};
};

}  // namespace tarsel
