#pragma once
// FakeNetworkEvents: network changes as a test makes them (on its thread).

#include <atomic>
#include <mutex>

#include "foundation/platform_api/NetworkEvents.h"

namespace tarsel {

class FakeNetworkEvents final : public NetworkEvents {
 public:
  Status start(Handler changed) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(changed);
    return Status::ok();
  }
  void stop() override {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }
  bool isReachable() const override { return reachable.load(); }
  // Sets the state and reports a change.
  void fire(bool nowReachable) {
    reachable = nowReachable;
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) h();
  }
  std::atomic<bool> reachable{false};

 private:
  std::mutex mu_;
  Handler handler_;
};

}  // namespace tarsel
