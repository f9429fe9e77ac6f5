#pragma once
// DistributedNotifications: notifications between the programs of the product
// on one machine (the monitor, the daemon, the main desktop application). A
// notification is a name, an object text (often empty) and user information
// (a dictionary, or null for none).
//
// On Linux they are D-Bus signals (platform/notifications): object path
// "/org/tarsel/Notifications", interface "org.tarsel.Notifications", member
// "Notification", body "sss" = name, object, user information as compact JSON
// ("" for none). Any program that speaks D-Bus can post or observe them.
//
// Threads: every member may be called from any thread. Handlers run on the
// implementation's own delivery thread (the fake: on the posting thread), one
// call at a time; a program with a run loop posts the work to it. A handler
// may add or remove observers, and post.

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

struct DistributedNotification {
  std::string name;
  std::string object;
  Value userInfo;  // a dictionary, or null
};

class DistributedNotifications {
 public:
  using Handler = std::function<void(const DistributedNotification&)>;
  using ObserverId = std::uint64_t;  // 0 names no observer

  virtual ~DistributedNotifications() = default;

  // Calls `handler` for every notification named `name` that any program
  // posts from now on (this process's own posts included).
  virtual ObserverId addObserver(const std::string& name, Handler handler) = 0;
  // Returns when no call of that observer's handler runs any more on another
  // thread. Unknown ids are ignored.
  virtual void removeObserver(ObserverId id) = 0;
  // Sends at once (the platform's "deliver immediately"). An error when the
  // bus cannot be reached; nothing is queued for later.
  [[nodiscard]] virtual Status post(const std::string& name, const std::string& object = {},
                                    const Value& userInfo = {}) = 0;
};

}  // namespace tarsel
