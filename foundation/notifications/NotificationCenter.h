#pragma once
// NotificationCenter: in-process notifications. Observers register a callback
// for a name under an owner token (usually `this`); post() calls every
// observer of the name, in the order they registered, on the posting thread,
// with the notification's user info.
//
// Threads: every member may be called from any thread. Callbacks run with no
// lock of the center held, so a callback may post, add observers, or remove
// observers (itself included). An observer removed while a post is under way
// is not called by that post from then on.
//
// Lifetime: removeObserver() returns only when no callback of the removed
// observers is still running on another thread, so an owner that removes its
// observers in its destructor is never called afterwards. (A callback running
// on the calling thread itself is not waited for, so self-removal works. Do not
// remove an observer while holding a lock that its callback takes.)

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class NotificationCenter {
 public:
  using Owner = const void*;
  using Callback = std::function<void(const Value& userInfo)>;
  using ObserverId = std::uint64_t;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process-wide center.
  static NotificationCenter& defaultCenter();

  ObserverId addObserver(std::string name, Owner owner, Callback callback);
  // Removes every observer of the owner.
  void removeObserver(Owner owner);
  // Removes the owner's observers of one name.
  void removeObserver(Owner owner, std::string_view name);
  void removeObserverById(ObserverId id);

  void post(std::string_view name, const Value& userInfo = Value());

  std::size_t observerCount(std::string_view name) const;

 private:
  struct Entry {
    ObserverId id = 0;
    std::string name;
    Owner owner = nullptr;
    Callback callback;
    bool removed = false;                    // guarded by the center's mu_
    std::vector<std::thread::id> runningOn;  // guarded by the center's mu_
  };

  template <typename Match>
  void removeWhere(Match match);

  mutable Mutex mu_;
  std::condition_variable callbackDone_;
  std::vector<std::shared_ptr<Entry>> entries_ TARSEL_GUARDED_BY(mu_);
  ObserverId nextId_ TARSEL_GUARDED_BY(mu_) = 1;
};

}  // namespace tarsel
