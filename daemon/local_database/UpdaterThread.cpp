/*
 * Runs a tick repeatedly on its own thread, waiting one full interval before the first tick and
 * between the end of one and the start of the next. Cancelling wakes the wait at once, but a tick
 * already running finishes first.
 */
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
    // Storing under the waiter's mutex keeps the notification from falling between its check of
    // the flag and its sleep.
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

void UpdaterSlot::start(Clock& clock, Clock::Duration interval, std::function<void()> tick) {
  std::unique_ptr<UpdaterThread> old;
  {
    std::lock_guard lock(mu_);
    // A live thread keeps its own interval and tick; the new arguments are dropped.
    if (thread_ && !thread_->isCancelled()) return;
    old = std::move(thread_);
    thread_ = std::make_unique<UpdaterThread>(clock, interval, std::move(tick));
  }
  old.reset();  // a cancelled thread ends at once; joined outside the lock
}

void UpdaterSlot::cancel() {
  std::lock_guard lock(mu_);
  if (thread_) thread_->cancel();
}

void UpdaterSlot::reset() {
  std::unique_ptr<UpdaterThread> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(thread_);
  }
  old.reset();
}

}  // namespace tarsel
