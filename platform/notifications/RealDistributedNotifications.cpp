/*
 * Carries each notification as one D-Bus signal of three strings: name, object and user
 * information as JSON. post() sends on one connection under sendMu_; the watch thread reads the
 * other, going from onSignal to deliver to the observers' handlers. mu_ guards the observer map
 * and is not held during a handler, while deliveryMu_ is, so that removal can wait. As the two
 * connections are separate bus clients, a program's own posts also reach its observers, on the
 * watch thread.
 */
#include "platform/notifications/RealDistributedNotifications.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <vector>

#include "foundation/logging/MVLogger.h"

namespace tarsel {

namespace {

// Sets *out only on success; a connection that fails halfway is released here. sd-bus returns
// negative errno values, so -r is the plain error number.
Status openBus(const std::string& address, sd_bus** out) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&bus);
    if (r < 0) return Status::error("sd_bus_open_user", -r);
    *out = bus;
    return Status::ok();
  }
  r = sd_bus_new(&bus);
  if (r < 0) return Status::error("sd_bus_new", -r);
  r = sd_bus_set_address(bus, address.c_str());
  // Marks the connection as a client of a bus daemon, so that sd-bus does the Hello exchange that
  // gives it a name on the bus.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return Status::error("D-Bus connection to " + address, -r);
  }
  *out = bus;
  return Status::ok();
}

}  // namespace

struct NotificationSignal {
  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*);
};

Result<std::unique_ptr<RealDistributedNotifications>> RealDistributedNotifications::onSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return onBusAddress(address ? address : "");
}

Result<std::unique_ptr<RealDistributedNotifications>> RealDistributedNotifications::onBusAddress(
    const std::string& address) {
  std::unique_ptr<RealDistributedNotifications> notes(new RealDistributedNotifications());
  Status status = notes->open(address);
  if (!status) return status;
  return notes;
}

Status RealDistributedNotifications::open(const std::string& address) {
  {
    MutexLock lock(sendMu_);
    Status status = openBus(address, &sendBus_);
    if (!status) return status;
  }
  Status status = openBus(address, &watchBus_);
  if (!status) return status;
  // The match is installed before the thread starts, so this thread and the watch thread do not
  // use watchBus_ at once.
  int r = sd_bus_match_signal(watchBus_, &slot_, nullptr, kObjectPath, kInterface, kMember,
                              &NotificationSignal::onSignal, this);
  if (r < 0) return Status::error("sd_bus_match_signal Notification", -r);
  sd_bus* bus = watchBus_;
  return watch_.start(sd_bus_get_fd(bus), [bus] {
    // One call handles at most one message, so it is repeated until nothing is left; messages
    // already read into the queue would not make the descriptor readable again.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
  });
}

RealDistributedNotifications::~RealDistributedNotifications() {
  // The thread uses watchBus_ and calls into this object, so it has to end before the slot and the
  // connection go. The null checks below are for an object whose open() failed halfway.
  watch_.stop();
  if (slot_) sd_bus_slot_unref(slot_);
  if (watchBus_) sd_bus_flush_close_unref(watchBus_);
  MutexLock lock(sendMu_);
  if (sendBus_) sd_bus_flush_close_unref(sendBus_);
}

int NotificationSignal::onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<RealDistributedNotifications*>(userdata);
  const char* name = nullptr;
  const char* object = nullptr;
  const char* info = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &object, &info) < 0 || !name) {
    MVLogger::logMonitorTrace(std::string("Distributed notification with an unexpected body dropped"));
    return 0;
  }
  DistributedNotification note{name, object ? object : "", Value()};
  if (info && *info) {
    // Text that is not a JSON object leaves userInfo null, and the note is still delivered.
    auto parsed = Value::fromJson(info);
    if (parsed && parsed->isDictionary())
      note.userInfo = std::move(*parsed);
    else
      MVLogger::logMonitorTrace("Distributed notification " + note.name + ": user information is not an object");
  }
  self->deliver(note);
  return 0;
}

void RealDistributedNotifications::deliver(const DistributedNotification& note) {
  // Sharing the handlers keeps one alive while it runs, even if it removes itself.
  std::vector<std::pair<ObserverId, std::shared_ptr<Handler>>> handlers;
  {
    MutexLock lock(mu_);
    for (const auto& [id, entry] : observers_)
      if (entry.first == note.name) handlers.emplace_back(id, entry.second);
  }
  MutexLock delivering(deliveryMu_);
  deliveryThread_ = std::this_thread::get_id();
  for (auto& [id, handler] : handlers) {
    {
      MutexLock lock(mu_);
      if (!observers_.count(id)) continue;  // removed by an earlier handler
    }
    (*handler)(note);
  }
  deliveryThread_ = std::thread::id();
}

DistributedNotifications::ObserverId RealDistributedNotifications::addObserver(const std::string& name,
                                                                               Handler handler) {
  MutexLock lock(mu_);
  const ObserverId id = nextId_++;
  observers_[id] = {name, std::make_shared<Handler>(std::move(handler))};
  return id;
}

// Once this returns on a thread other than the delivering one, the handler is not running and will
// not run again, so what it uses may be freed. The caller must not hold a lock that a handler
// waits for.
void RealDistributedNotifications::removeObserver(ObserverId id) {
  {
    MutexLock lock(mu_);
    observers_.erase(id);
  }
  // From a handler the delivery is ours; elsewhere wait for a running one.
  if (deliveryThread_.load() == std::this_thread::get_id()) return;
  MutexLock waitForDelivery(deliveryMu_);
}

Status RealDistributedNotifications::post(const std::string& name, const std::string& object,
                                          const Value& userInfo) {
  // Anything but a dictionary travels as an empty string, which onSignal reads as null.
  const std::string info = userInfo.isDictionary() ? userInfo.toJson() : std::string();
  MutexLock lock(sendMu_);
  if (!sendBus_) return Status::error("no D-Bus connection");
  int r = sd_bus_emit_signal(sendBus_, kObjectPath, kInterface, kMember, "sss", name.c_str(), object.c_str(),
                             info.c_str());
  if (r < 0) return Status::error("posting " + name, -r);
  // Emitting may only queue the signal, and no thread serves this connection to write it out
  // later.
  r = sd_bus_flush(sendBus_);
  if (r < 0) return Status::error("flushing " + name, -r);
  return Status::ok();
}

}  // namespace tarsel
