#pragma once
// FakeSleepEvents: sleep and wake as a test announces them (on its thread).

#include <mutex>

#include "foundation/platform_api/SleepEvents.h"

namespace tarsel {

class FakeSleepEvents final : public SleepEvents {
 public:
  Status start(Handler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return Status::ok();
  }
  void stop() override {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }
  void fire(bool willSleep) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) h(willSleep);
  }

 private:
  std::mutex mu_;
  Handler handler_;
};

}  // namespace tarsel
