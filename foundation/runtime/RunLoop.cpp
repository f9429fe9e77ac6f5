/*
 * Runs posted tasks and timers one at a time on the thread that calls run() or runUntil(), while
 * other threads may add work. post() and addTimer() change the queues under mu_, set wake_ and
 * notify cv_; runUntil() alternates between runPending() and sleeping until a wake-up, the
 * earliest timer or its deadline. timers_ keeps timers by id and schedule_ orders their fire
 * times, so both change together under the lock. Tasks run with the lock released and may
 * therefore post or change timers themselves.
 */
#include "foundation/runtime/RunLoop.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/TraceHook.h"

namespace tarsel {

namespace {

// Initialised during static initialisation, which runs on the main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

// Points at the thread's loop without owning it; tOwned holds the loops that current() creates,
// and frees them when their thread ends.
thread_local RunLoop* tCurrent = nullptr;
thread_local std::unique_ptr<RunLoop> tOwned;

std::atomic<Clock*> gMainClock{nullptr};

constexpr Clock::Duration kMinRepeat = std::chrono::milliseconds(1);

// Stops at the maximum instead of overflowing, so a huge delay means "never" rather than a time in
// the past.
Clock::Duration saturatingAdd(Clock::Duration a, Clock::Duration b) {
  if (b > Clock::Duration::zero() && a > Clock::Duration::max() - b) return Clock::Duration::max();
  return a + b;
}

}  // namespace

RunLoop::RunLoop(Clock* clock) : clock_(&requireClock(clock, "RunLoop")) {}

// The null clock makes clock() look up gMainClock on each call, so such a loop can exist before
// the clock is set.
RunLoop::RunLoop(FollowMainClock) : clock_(nullptr) {}

void RunLoop::setMainClock(Clock* clock) { gMainClock.store(clock); }

RunLoop::~RunLoop() {
  if (tCurrent == this) tCurrent = nullptr;
}

RunLoop& RunLoop::main() {
  static RunLoop loop{FollowMainClock{}};
  return loop;
}

// The first call on a thread settles its loop: the main thread gets main(), another thread without
// a bound loop gets a new one of its own.
RunLoop& RunLoop::current() {
  if (tCurrent) return *tCurrent;
  if (std::this_thread::get_id() == gMainThreadId) {
    tCurrent = &main();
  } else {
    tOwned.reset(new RunLoop(FollowMainClock{}));
    tCurrent = tOwned.get();
  }
  return *tCurrent;
}

void RunLoop::bindCurrentThread(RunLoop* loop) { tCurrent = loop; }

bool RunLoop::isCurrent() const {
  if (tCurrent) return tCurrent == this;
  // Reached when the thread has no loop recorded yet; the main thread is still recognised, and no
  // loop is created just to answer.
  return this == &main() && std::this_thread::get_id() == gMainThreadId;
}

Clock& RunLoop::clock() const {
  if (clock_) return *clock_;
  if (Clock* main = gMainClock.load()) return *main;
  throw std::logic_error("RunLoop: a process-wide loop was given a timed task before the program set its clock");
}

void RunLoop::run() { (void)runUntil(nullptr, kForever); }

bool RunLoop::runUntil(const std::function<bool()>& done, Duration timeout) {
  // The clock is read only when something is timed: a process-wide loop runs
  // its posted tasks before the program has set its clock.
  const bool bounded = timeout != kForever;
  const Duration deadline = bounded ? saturatingAdd(clock().uptime(), timeout) : Duration::max();
  auto holds = [&done] { return done && done(); };

  for (;;) {
    {
      MutexLock g(mu_);
      if (stopRequested_) {
        // The request is used up here, so the loop can be run again later; a stop() made before
        // the loop runs ends the next run at once.
        stopRequested_ = false;
        break;
      }
    }
    if (holds()) return true;
    // After any work, stop and done() are checked again before the loop may sleep.
    if (runPending()) continue;

    MutexLock lk(mu_);
    // Catches work that arrived after runPending() looked but before this lock was taken; without
    // it the loop could sleep over a posted task. A flag left by work already done costs just one
    // extra pass.
    if (wake_ || stopRequested_) {
      wake_ = false;
      continue;
    }
    Duration until = deadline;
    if (!schedule_.empty() && schedule_.begin()->first < until) until = schedule_.begin()->first;
    if (until == Duration::max()) {
      // Nothing timed to wait for: only work from outside can wake us.
      cv_.wait(lk.native(), [this] {
        mu_.assertHeld();
        return wake_ || stopRequested_;
      });
      wake_ = false;
      continue;
    }
    Clock& clk = clock();
    const Duration now = clk.uptime();
    // Tested only after a pass that found nothing to run, so even a zero timeout runs what is
    // already due.
    if (bounded && now >= deadline) break;
    if (now < until) {
      clk.waitFor(lk.native(), cv_, until - now, [&] {
        mu_.assertHeld();
        // The time is part of the predicate so that the wait also ends when the clock reaches the
        // target.
        return wake_ || stopRequested_ || clk.uptime() >= until;
      });
    }
    wake_ = false;
  }
  return holds();
}

bool RunLoop::runPending() {
  bool ran = runPostedTasks();
  // The call stands left of the || because a posted task that ran would otherwise short-circuit it
  // and the timers would be skipped.
  ran = fireDueTimers() || ran;
  return ran;
}

bool RunLoop::runPostedTasks() {
  // Only the tasks queued so far: a task that posts again does not starve timers.
  std::size_t n;
  {
    MutexLock g(mu_);
    n = posted_.size();
  }
  std::size_t ran = 0;
  for (; ran < n; ++ran) {
    Task task;
    {
      MutexLock g(mu_);
      // After a stop the remaining tasks stay queued for a later run.
      if (stopRequested_ || posted_.empty()) break;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    runGuarded(task, "posted task");
  }
  return ran > 0;
}

bool RunLoop::fireDueTimers() {
  {
    MutexLock g(mu_);
    // Returns before the clock is read, since clock() throws on a process-wide loop whose clock is
    // not set.
    if (schedule_.empty()) return false;
  }
  // Read once for the whole pass: a repeating timer is rescheduled past this moment, so it fires
  // at most once per call.
  const Duration now = clock().uptime();
  bool ran = false;
  for (;;) {
    std::shared_ptr<Task> task;
    {
      MutexLock g(mu_);
      if (stopRequested_ || schedule_.empty() || schedule_.begin()->first > now) break;
      const TimerId id = schedule_.begin()->second;
      schedule_.erase(schedule_.begin());
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;
      Timer& t = it->second;
      // The shared pointer keeps the task alive while it runs, even if it invalidates its own
      // timer.
      task = t.task;
      if (t.repeats) {
        // Keep the rhythm: the next fire is the first multiple of the interval
        // after now, counted from the original fire time.
        const auto missed = (now - t.fireAt) / t.interval;
        // With fireAt 100, interval 30 and now 170, missed is 2 and the next fire is 190; the
        // fires at 130 and 160 are dropped, not made up.
        t.fireAt = saturatingAdd(t.fireAt, t.interval * (missed + 1));
        schedule_.emplace(t.fireAt, id);
      } else {
        // Removed before the task runs, so isTimerValid() is already false inside a one-shot
        // timer's own task.
        timers_.erase(it);
      }
    }
    runGuarded(*task, "timer");
    ran = true;
  }
  return ran;
}

// An exception is traced and goes no further, so one failing task does not end the loop or its
// thread.
void RunLoop::runGuarded(const Task& task, const char* what) {
  if (!task) return;
  try {
    task();
  } catch (const std::exception& e) {
    reportTrace(std::string("RunLoop: a ") + what + " ended with an exception: " + e.what());
  } catch (...) {
    reportTrace(std::string("RunLoop: a ") + what + " ended with an unknown exception");
  }
}

// The loop is woken with its lock held, and the caller touches the loop no
// more once the lock is let go: the task it posted may run at once and free
// the loop's owner (a queue freed by its own task).
void RunLoop::stop() {
  MutexLock g(mu_);
  stopRequested_ = true;
  cv_.notify_all();
}

void RunLoop::wakeUp() {
  std::shared_ptr<std::function<void()>> hook;
  {
    MutexLock g(mu_);
    wake_ = true;
    cv_.notify_all();
    // The copied pointer lets the hook run outside the lock and keeps it alive if setWakeHook()
    // replaces it meanwhile.
    hook = wakeHook_;
  }
  if (hook) (*hook)();
}

void RunLoop::post(Task task) {
  std::shared_ptr<std::function<void()>> hook;
  {
    MutexLock g(mu_);
    posted_.push_back(std::move(task));
    wake_ = true;
    cv_.notify_all();
    hook = wakeHook_;
  }
  if (hook) (*hook)();
}

RunLoop::TimerId RunLoop::addTimer(Duration delay, Duration interval, bool repeats, bool delayedCall, Owner owner,
                                   Task task) {
  if (delay < Duration::zero()) delay = Duration::zero();
  // A zero interval would divide by zero when fireDueTimers() counts the missed fires.
  if (repeats && interval < kMinRepeat) interval = kMinRepeat;
  const Duration fireAt = saturatingAdd(clock().uptime(), delay);
  TimerId id;
  std::shared_ptr<std::function<void()>> hook;
  {
    MutexLock g(mu_);
    id = nextId_++;
    Timer t;
    t.id = id;
    t.owner = owner;
    t.fireAt = fireAt;
    t.interval = interval;
    t.repeats = repeats;
    t.delayedCall = delayedCall;
    t.task = std::make_shared<Task>(std::move(task));
    timers_.emplace(id, std::move(t));
    schedule_.emplace(fireAt, id);
    // A sleeping loop must wake to work out its wait again, as the new timer may be due before the
    // one it waits for.
    wake_ = true;
    cv_.notify_all();
    hook = wakeHook_;
  }
  if (hook) (*hook)();
  return id;
}

void RunLoop::setWakeHook(std::function<void()> hook) {
  MutexLock g(mu_);
  wakeHook_ = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
}


std::optional<RunLoop::Duration> RunLoop::timeUntilNextTimer() const {
  Duration fireAt;
  {
    MutexLock g(mu_);
    if (schedule_.empty()) return std::nullopt;
    fireAt = schedule_.begin()->first;
  }
  const Duration now = clock().uptime();
  // An overdue timer gives zero, never a negative time.
  return fireAt > now ? fireAt - now : Duration::zero();
}

RunLoop::TimerId RunLoop::scheduleTimer(Duration interval, bool repeats, Task task, Owner owner) {
  return addTimer(interval, interval, repeats, false, owner, std::move(task));
}

RunLoop::TimerId RunLoop::performAfterDelay(Owner owner, Duration delay, Task task) {
  // The delayedCall flag set here keeps these apart from scheduleTimer()'s timers, so each of the
  // two removals by owner leaves the other kind alone.
  return addTimer(delay, Duration::zero(), false, true, owner, std::move(task));
}

void RunLoop::removeTimerLocked(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Must come before the erase from timers_, which destroys the fire time needed to find this
  // entry. An id that is unknown or has already fired is ignored above.
  schedule_.erase({it->second.fireAt, id});
  timers_.erase(it);
}

void RunLoop::invalidateTimer(TimerId id) {
  MutexLock g(mu_);
  removeTimerLocked(id);
}

void RunLoop::invalidateTimers(Owner owner) {
  MutexLock g(mu_);
  // Ids are gathered first because removing a timer during the walk would invalidate the iterator
  // in use.
  std::vector<TimerId> ids;
  for (const auto& [id, t] : timers_)
    if (!t.delayedCall && t.owner == owner) ids.push_back(id);
  for (TimerId id : ids) removeTimerLocked(id);
}

void RunLoop::cancelPreviousPerformRequestsWithTarget(Owner owner) {
  MutexLock g(mu_);
  std::vector<TimerId> ids;
  for (const auto& [id, t] : timers_)
    if (t.delayedCall && t.owner == owner) ids.push_back(id);
  for (TimerId id : ids) removeTimerLocked(id);
}

bool RunLoop::isTimerValid(TimerId id) const {
  MutexLock g(mu_);
  return timers_.count(id) != 0;
}

std::size_t RunLoop::timerCount() const {
  MutexLock g(mu_);
  return timers_.size();
}

}  // namespace tarsel
