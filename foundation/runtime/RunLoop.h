#pragma once
// RunLoop: the event loop of one thread. It runs work posted from any thread,
// timers (one-shot and repeating) and delayed calls that their owner can cancel
// as a group (the "perform after delay" / "cancel previous perform requests"
// pair). Every wait for a timer goes through a Clock, so under a VirtualClock a
// 120 s timer fires in milliseconds.
//
// Ownership and threads:
//  - RunLoop::current() is the calling thread's loop, made on first use and
//    destroyed when the thread ends. RunLoop::main() is the main thread's loop
//    (current() on the main thread returns it).
//  - A loop made by its owner is handed its clock (required). The main loop
//    and the loops threads make for themselves (current()) are process-wide:
//    they run on the clock the program's start-up hands over with
//    setMainClock(). Until then they run posted tasks, and a timer, a delayed
//    call or a bounded wait on them throws std::logic_error: a wiring fault of
//    the program, never a silent fallback to some other clock.
//  - run(), runUntil() and runFor() are called by the thread the loop belongs
//    to (they may nest: a task may run the loop again). Everything else may be
//    called from any thread, including from inside the loop's own tasks.
//  - Tasks run on the thread that runs the loop, one at a time, never with an
//    internal lock held, so a task may post, schedule, cancel or stop freely.
//  - A task that throws is caught; the loop traces the error and goes on.
//  - An owner token names who scheduled a delayed call or timer (usually
//    `this`). An object that schedules work capturing itself must cancel it
//    (cancelPreviousPerformRequestsWithTarget / invalidateTimers) before it dies.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class RunLoop {
 public:
  using Task = std::function<void()>;
  using Owner = const void*;
  using TimerId = std::uint64_t;  // 0 never names a timer
  using Duration = Clock::Duration;
  static constexpr Duration kForever = Duration::max();

  // `clock` is required (std::invalid_argument without one) and must outlive
  // the loop.
  explicit RunLoop(Clock* clock);
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  static RunLoop& current();
  static RunLoop& main();
  // For threads that own a loop object of their own (a dispatch queue's thread):
  // makes `loop` what current() returns on the calling thread; nullptr undoes it.
  static void bindCurrentThread(RunLoop* loop);
  // The clock of the main loop and of the loops threads make for themselves;
  // set by the program's start-up (it must outlive their use); nullptr takes
  // it back.
  static void setMainClock(Clock* clock);
  // True when the calling thread is the one current() names this loop for.
  bool isCurrent() const;

  // Throws std::logic_error for a process-wide loop before setMainClock().
  Clock& clock() const;

  // Runs until stop().
  void run();
  // Runs until done() holds (checked before every wait and after every task,
  // timer and wakeUp()), stop() is called, or `timeout` of the clock's time has
  // passed. Returns whether done() held. A null done() never holds.
  bool runUntil(const std::function<bool()>& done, Duration timeout = kForever);
  // Runs for d of the clock's time (or until stop()).
  void runFor(Duration d) { (void)runUntil(nullptr, d); }
  // Runs the posted tasks and the timers that are due now, without waiting.
  // Returns whether anything ran.
  bool runPending();

  // Ends the innermost run of this loop. When the loop is not running, the
  // next run returns at once (so a stop sent just before the thread starts its
  // loop is not lost).
  void stop();
  // Makes a waiting loop re-check its runUntil() condition.
  void wakeUp();

  // Queues a task to run on the loop, after the tasks posted before it.
  void post(Task task);

  // A timer that fires `interval` from now and, when repeating, every
  // `interval` after that (a late repeating timer fires once and then keeps to
  // its original rhythm). Repeating intervals shorter than 1 ms count as 1 ms.
  TimerId scheduleTimer(Duration interval, bool repeats, Task task, Owner owner = nullptr);
  // Safe for an unknown or finished timer, and from inside the timer's task.
  void invalidateTimer(TimerId id);
  void invalidateTimers(Owner owner);
  bool isTimerValid(TimerId id) const;

  // A one-shot call `delay` from now, cancellable as a group by its owner.
  TimerId performAfterDelay(Owner owner, Duration delay, Task task);
  // Cancels every delayed call of the owner that has not started (timers stay).
  void cancelPreviousPerformRequestsWithTarget(Owner owner);

  // Pending timers and delayed calls.
  std::size_t timerCount() const;

  // For a thread whose own event loop (a toolkit's) runs instead of run():
  // `hook` is called, from the thread that caused it and with no lock held,
  // whenever a task is posted, a timer or delayed call is added, or wakeUp()
  // is called; the owner then calls runPending() on the loop's thread and
  // arms its own timer for timeUntilNextTimer(). An empty hook removes it.
  void setWakeHook(std::function<void()> hook);
  // Time from now to the earliest timer or delayed call; nullopt when none.
  std::optional<Duration> timeUntilNextTimer() const;

 private:
  friend class DispatchQueue;  // the main queue's unused loop of its own
  struct FollowMainClock {};
  explicit RunLoop(FollowMainClock);

  struct Timer {
    TimerId id = 0;
    Owner owner = nullptr;
    Duration fireAt{0};  // on the clock's uptime
    Duration interval{0};
    bool repeats = false;
    bool delayedCall = false;
    std::shared_ptr<Task> task;
  };

  TimerId addTimer(Duration delay, Duration interval, bool repeats, bool delayedCall, Owner owner, Task task);
  void removeTimerLocked(TimerId id) TARSEL_REQUIRES(mu_);
  bool runPostedTasks();
  bool fireDueTimers();
  void runGuarded(const Task& task, const char* what);

  Clock* clock_;  // nullptr: the main clock (a process-wide loop)
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> posted_ TARSEL_GUARDED_BY(mu_);
  std::map<TimerId, Timer> timers_ TARSEL_GUARDED_BY(mu_);
  std::set<std::pair<Duration, TimerId>> schedule_ TARSEL_GUARDED_BY(mu_);  // by fire time, then age
  TimerId nextId_ TARSEL_GUARDED_BY(mu_) = 1;
  bool wake_ TARSEL_GUARDED_BY(mu_) = false;
  bool stopRequested_ TARSEL_GUARDED_BY(mu_) = false;
  std::shared_ptr<std::function<void()>> wakeHook_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
