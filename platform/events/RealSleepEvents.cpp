#include "platform/events/RealSleepEvents.h"

#include <poll.h>
#include <systemd/sd-bus.h>

namespace tarsel {

namespace {

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  int willSleep = 0;
  if (sd_bus_message_read(message, "b", &willSleep) < 0) return 0;
  auto* handler = static_cast<SleepEvents::Handler*>(userdata);
  if (*handler) (*handler)(willSleep != 0);
  return 0;
}

}  // namespace

Status RealSleepEvents::start(Handler handler) {
  std::lock_guard lock(mu_);
  if (watch_.running()) return Status::error("sleep watcher already running");
  int r = sd_bus_open_system(&bus_);
  if (r < 0) return Status::error("sd_bus_open_system", -r);
  handler_ = std::make_unique<Handler>(std::move(handler));
  r = sd_bus_match_signal(bus_, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, handler_.get());
  if (r < 0) {
    bus_ = sd_bus_flush_close_unref(bus_);
    return Status::error("sd_bus_match_signal PrepareForSleep", -r);
  }
  sd_bus* bus = bus_;
  // sd-bus objects are used by the watch thread only from here on.
  return watch_.start(sd_bus_get_fd(bus), [bus] {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
  });
}

void RealSleepEvents::stop() {
  std::lock_guard lock(mu_);
  watch_.stop();
  if (slot_) slot_ = sd_bus_slot_unref(slot_);
  if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
  handler_.reset();
}

}  // namespace tarsel
