#pragma once
// CallbackGate: how a runner calls its controller or delegate from its own
// thread. One call at a time; none once the runner is gone. Closing the gate
// from another thread waits for a call in progress; closing it from inside a
// call (on the runner's thread) just closes it. The listener may be changed at
// any time, also from inside a call.

#include <atomic>
#include <mutex>

namespace tarsel {

// The part of a gate that does not depend on whom it calls: the lock held for
// the length of one call and the closed mark. The runners' shared teardown
// closes a gate through it.
class CallbackGateBase {
 public:
  // `fromOwnThread`: the runner's thread (then a call may be in progress on it).
  void close(bool fromOwnThread) {
    if (fromOwnThread) {
      closed_ = true;
    } else {
      std::lock_guard<std::mutex> call(callMu_);
      closed_ = true;
    }
  }
  bool closed() const { return closed_.load(); }

 protected:
  CallbackGateBase() = default;
  ~CallbackGateBase() = default;
  CallbackGateBase(const CallbackGateBase&) = delete;
  CallbackGateBase& operator=(const CallbackGateBase&) = delete;

  std::mutex callMu_;  // held for the length of one call
  std::atomic<bool> closed_{false};
};

template <class Owner, class Listener>
class CallbackGate : public CallbackGateBase {
 public:
  CallbackGate(Owner* owner, Listener* listener) : owner_(owner), listener_(listener) {}

  // Calls f(listener, owner) unless the gate is closed or there is no listener.
  template <class F>
  void deliver(F&& f) {
    std::lock_guard<std::mutex> call(callMu_);
    Listener* l = listener();
    if (closed_.load() || !l) return;
    f(*l, *owner_);
  }
  Listener* listener() const {
    std::lock_guard<std::mutex> g(stateMu_);
    return listener_;
  }
  void setListener(Listener* listener) {
    std::lock_guard<std::mutex> g(stateMu_);
    listener_ = listener;
  }

 private:
  Owner* const owner_;
  mutable std::mutex stateMu_;
  Listener* listener_;           // guarded by stateMu_
};

}  // namespace tarsel
