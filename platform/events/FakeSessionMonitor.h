#pragma once
// FakeSessionMonitor: a SessionMonitor whose changes a test makes. fire()
// calls the handler on the test's thread.

#include <mutex>
#include <string>

#include "foundation/platform_api/SessionMonitor.h"

namespace tarsel {

class FakeSessionMonitor final : public SessionMonitor {
 public:
  Status start(Handler changed) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(changed);
    ++starts_;
    return Status::ok();
  }
  void stop() override {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }
  std::string activeSession() const override {
    std::lock_guard lock(mu_);
    return session_;
  }
  void setActiveSession(std::string s) {
    std::lock_guard lock(mu_);
    session_ = std::move(s);
  }
  // Reports a change (when started).
  void fire() {
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) h();
  }
  bool started() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(handler_);
  }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::string session_;
  int starts_ = 0;
};

}  // namespace tarsel
