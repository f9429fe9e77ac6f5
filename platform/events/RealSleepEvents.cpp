#include "platform/events/RealSleepEvents.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace tarsel {

namespace {

// While it holds a "delay" inhibitor, logind waits (up to its InhibitDelayMaxSec)
// for the daemon to finish its work before sleep: the scheduler sets the wake
// alarm of the next job in the will-sleep handler. The inhibitor is released
// once the handler returns and taken again after the wake.
int onInhibitReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* state = static_cast<RealSleepEvents::State*>(userdata);
  int fd = -1;
  if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return 0;
  const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  std::lock_guard lock(state->mu);
  if (state->inhibitor >= 0) ::close(state->inhibitor);
  state->inhibitor = mine;
  return 0;
}

void takeInhibitor(sd_bus* bus, RealSleepEvents::State* state) {
  (void)sd_bus_call_method_async(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "Inhibit", onInhibitReply, state, "ssss", "sleep",
                                 "TarselDaemon", "Sets the wake-up of the next scheduled job", "delay");
}

void releaseInhibitor(RealSleepEvents::State* state) {
  std::lock_guard lock(state->mu);
  if (state->inhibitor >= 0) ::close(state->inhibitor);
  state->inhibitor = -1;
}

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  int willSleep = 0;
  if (sd_bus_message_read(message, "b", &willSleep) < 0) return 0;
  auto* state = static_cast<RealSleepEvents::State*>(userdata);
  if (state->handler) state->handler(willSleep != 0);
  if (willSleep) releaseInhibitor(state);
  else takeInhibitor(sd_bus_message_get_bus(message), state);
  return 0;
}

}  // namespace

Status RealSleepEvents::start(Handler handler) {
  std::lock_guard lock(mu_);
  if (watch_.running()) return Status::error("sleep watcher already running");
  int r = sd_bus_open_system(&bus_);
  if (r < 0) return Status::error("sd_bus_open_system", -r);
  state_ = std::make_unique<State>();
  state_->handler = std::move(handler);
  r = sd_bus_match_signal(bus_, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, state_.get());
  if (r < 0) {
    bus_ = sd_bus_flush_close_unref(bus_);
    state_.reset();
    return Status::error("sd_bus_match_signal PrepareForSleep", -r);
  }
  takeInhibitor(bus_, state_.get());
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
  if (state_) releaseInhibitor(state_.get());
  state_.reset();
}

}  // namespace tarsel
