#include "daemon/local_database/UpdaterThread.h"

namespace tarsel {

UpdaterThread::UpdaterThread(Clock& clock, Clock::Duration interval, std::function<void()> tick)
    : clock_(clock), interval_(interval), tick_(std::move(tick)) {
  thread_ = std::thread([this] { run(); });
}

UpdaterThread::~UpdaterThread() {
  cancel();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

void UpdaterThread::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_.store(true);
  }
  cv_.notify_all();
}

void UpdaterThread::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (clock_.waitFor(lock, cv_, interval_, [this] { return cancelled_.load(); })) return;
    }
    if (cancelled_.load()) return;
    tick_();
  }
}

}  // namespace tarsel
