/*
 * Keeps the observers and the record of posts under one mutex, and runs handlers on the thread
 * that posts. post() records the note and collects the matching ids under the lock, then calls the
 * handlers with the lock released, so a handler may itself add or remove observers or post again.
 * Handlers run in order of registration, as ids only grow and the map is sorted by id.
 */
#include "platform/notifications/FakeDistributedNotifications.h"

#include <set>

namespace tarsel {

DistributedNotifications::ObserverId FakeDistributedNotifications::addObserver(const std::string& name,
                                                                               Handler handler) {
  MutexLock lock(mu_);
  const ObserverId id = nextId_++;
  observers_[id] = Observer{name, std::move(handler)};
  return id;
}

void FakeDistributedNotifications::removeObserver(ObserverId id) {
  MutexLock lock(mu_);
  observers_.erase(id);
}

Status FakeDistributedNotifications::post(const std::string& name, const std::string& object,
                                          const Value& userInfo) {
  DistributedNotification note{name, object, userInfo};
  std::vector<ObserverId> ids;
  {
    MutexLock lock(mu_);
    posted_.push_back(note);
    // The ids are fixed here, so an observer added by one of the handlers does not hear this post.
    for (const auto& [id, observer] : observers_)
      if (observer.name == name) ids.push_back(id);
  }
  // Each handler is looked up again just before its call, so one removed by
  // an earlier handler of the same post is not called.
  for (ObserverId id : ids) {
    Handler handler;
    {
      MutexLock lock(mu_);
      auto it = observers_.find(id);
      if (it == observers_.end()) continue;
      handler = it->second.handler;
    }
    handler(note);
  }
  return Status::ok();
}

std::vector<DistributedNotification> FakeDistributedNotifications::posted() const {
  MutexLock lock(mu_);
  return posted_;
}

std::vector<std::string> FakeDistributedNotifications::observedNames() const {
  MutexLock lock(mu_);
  std::set<std::string> names;
  for (const auto& [id, observer] : observers_) names.insert(observer.name);
  return {names.begin(), names.end()};
}

}  // namespace tarsel
