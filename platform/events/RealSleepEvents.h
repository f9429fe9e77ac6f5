#pragma once
// RealSleepEvents: logind's PrepareForSleep signal on the system bus (sd-bus):
// true before the machine sleeps, false when it has woken. It holds a logind
// "delay" inhibitor while awake, so the will-sleep handler (which sets the
// wake alarm of the next scheduled job) runs before the machine sleeps.

#include <memory>
#include <mutex>

#include "foundation/platform_api/SleepEvents.h"
#include "platform/events/FdWatchThread.h"

struct sd_bus;
struct sd_bus_slot;

namespace tarsel {

class RealSleepEvents final : public SleepEvents {
 public:
  RealSleepEvents() = default;
  ~RealSleepEvents() override { stop(); }
  Status start(Handler handler) override;
  void stop() override;

  // What the bus callbacks share (the handler and the inhibitor's descriptor).
  struct State {
    Handler handler;
    std::mutex mu;
    int inhibitor = -1;
  };

 private:
  std::mutex mu_;
  FdWatchThread watch_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::unique_ptr<State> state_;
};

}  // namespace tarsel
