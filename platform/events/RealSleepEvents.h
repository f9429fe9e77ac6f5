#pragma once
// RealSleepEvents: logind's PrepareForSleep signal on the system bus (sd-bus):
// true before the machine sleeps, false when it has woken.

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

 private:
  std::mutex mu_;
  FdWatchThread watch_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::unique_ptr<Handler> handler_;
};

}  // namespace tarsel
