#pragma once
// FakeDistributedNotifications: an in-process bus. post() delivers at once on
// the posting thread to every observer of the name and records the post, so a
// test can both drive a program's observers and read what it posted.

#include <map>
#include <vector>

#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class FakeDistributedNotifications final : public DistributedNotifications {
 public:
  ObserverId addObserver(const std::string& name, Handler handler) override;
  void removeObserver(ObserverId id) override;
  Status post(const std::string& name, const std::string& object = {}, const Value& userInfo = {}) override;

  // Every post so far, oldest first.
  std::vector<DistributedNotification> posted() const;
  // Names with at least one observer.
  std::vector<std::string> observedNames() const;

 private:
  struct Observer {
    std::string name;
    Handler handler;
  };
  mutable Mutex mu_;
  ObserverId nextId_ TARSEL_GUARDED_BY(mu_) = 1;
  std::map<ObserverId, Observer> observers_ TARSEL_GUARDED_BY(mu_);
  std::vector<DistributedNotification> posted_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
