#include "daemon/enumeration/RepeatingTimerThread.h"

namespace tarsel {

std::shared_ptr<RepeatingTimerThread> RepeatingTimerThread::start(Clock& clock, Clock::Duration pause,
                                                                  Clock::Duration interval,
                                                                  std::function<bool()> install,
                                                                  std::function<void()> tick) {
  auto timer = std::make_shared<RepeatingTimerThread>(clock);
  // The thread keeps its timer object alive: an end() from inside a tick lets
  // the thread go on to the end of that tick.
  timer->thread_ = std::thread([t = timer, pause, interval, install = std::move(install), tick = std::move(tick)] {
    {
      std::unique_lock<std::mutex> lock(t->mu_);
      if (t->clock_.waitFor(lock, t->cv_, pause, [t] { return t->ended_; })) return;
    }
    if (install && !install()) return;
    t->loop_.scheduleTimer(interval, true, tick);
    t->loop_.run();
  });
  return timer;
}

RepeatingTimerThread::~RepeatingTimerThread() { end(); }

void RepeatingTimerThread::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  loop_.invalidateTimers(nullptr);
  loop_.stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

}  // namespace tarsel
