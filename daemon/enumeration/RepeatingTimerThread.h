#pragma once
// RepeatingTimerThread: a thread of its own that waits a start pause on the
// Clock, then runs a repeating timer on a RunLoop of its own (also on the
// Clock) until it is ended. Continuous protection's timers use it: a new timer
// ends the previous one, so at most one thread ticks per owner.
//
// Threads: start() and end() from any thread, end() also from inside a tick
// (the thread is then let go instead of joined). The tick runs on the timer's
// thread; the owner must end the timer before it goes away.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"

namespace tarsel {

class RepeatingTimerThread : public std::enable_shared_from_this<RepeatingTimerThread> {
 public:
  // After `pause`, `install()` decides whether the timer is made (false: the
  // thread ends); the timer then calls `tick` every `interval`.
  static std::shared_ptr<RepeatingTimerThread> start(Clock& clock, Clock::Duration pause, Clock::Duration interval,
                                                     std::function<bool()> install, std::function<void()> tick);
  explicit RepeatingTimerThread(Clock& clock) : clock_(clock), loop_(&clock) {}
  ~RepeatingTimerThread();
  RepeatingTimerThread(const RepeatingTimerThread&) = delete;
  RepeatingTimerThread& operator=(const RepeatingTimerThread&) = delete;

  void end();
  // The repeating timer is installed and not ended.
  bool hasTimer() const { return loop_.timerCount() > 0; }

 private:
  Clock& clock_;
  RunLoop loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tarsel
