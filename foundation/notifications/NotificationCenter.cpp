/*
 * Keeps observers as shared entries in one list under mu_ and coordinates posting with removal
 * through two marks on each entry. A post copies the matching entries, then for each one notes its
 * thread in runningOn, calls back unlocked, and takes the note away. A removal sets the removed
 * mark, drops the entry from the list, and waits on callbackDone_ until no other thread is noted
 * on it.
 */
#include "foundation/notifications/NotificationCenter.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "foundation/runtime/TraceHook.h"

namespace tarsel {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(std::string name, Owner owner, Callback callback) {
  auto e = std::make_shared<Entry>();
  e->name = std::move(name);
  e->owner = owner;
  e->callback = std::move(callback);
  MutexLock g(mu_);
  e->id = nextId_++;
  entries_.push_back(e);
  return e->id;
}

template <typename Match>
void NotificationCenter::removeWhere(Match match) {
  const auto self = std::this_thread::get_id();
  MutexLock lk(mu_);
  std::vector<std::shared_ptr<Entry>> removed;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (match(**it)) {
      (*it)->removed = true;
      removed.push_back(*it);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Wait for callbacks of these observers that other threads are running now.
  callbackDone_.wait(lk.native(), [&] {
    mu_.assertHeld();
    return std::all_of(removed.begin(), removed.end(), [&](const auto& e) {
      // With runningOn holding A, A and B, a removal on thread A waits for B alone; waiting for
      // its own callback would never end.
      return std::all_of(e->runningOn.begin(), e->runningOn.end(), [&](auto t) { return t == self; });
    });
  });
}

void NotificationCenter::removeObserver(Owner owner) {
  removeWhere([owner](const Entry& e) { return e.owner == owner; });
}

void NotificationCenter::removeObserver(Owner owner, std::string_view name) {
  removeWhere([owner, name](const Entry& e) { return e.owner == owner && e.name == name; });
}

void NotificationCenter::removeObserverById(ObserverId id) {
  removeWhere([id](const Entry& e) { return e.id == id; });
}

void NotificationCenter::post(std::string_view name, const Value& userInfo) {
  const auto self = std::this_thread::get_id();
  // The copied pointers keep entries alive if they are removed meanwhile. Observers added by a
  // callback are not called by this post.
  std::vector<std::shared_ptr<Entry>> targets;
  {
    MutexLock g(mu_);
    for (const auto& e : entries_)
      if (e->name == name) targets.push_back(e);
  }
  for (const auto& e : targets) {
    {
      MutexLock g(mu_);
      // The test and the note share one lock: either the post sees the mark and skips, or the
      // remover sees the thread and waits.
      if (e->removed) continue;
      e->runningOn.push_back(self);
    }
    // An escaping exception would skip the remaining observers and leave this thread noted,
    // blocking later removals from other threads.
    try {
      if (e->callback) e->callback(userInfo);
    } catch (const std::exception& ex) {
      reportTrace("NotificationCenter: observer of " + std::string(name) + " ended with an exception: " + ex.what());
    } catch (...) {
      reportTrace("NotificationCenter: observer of " + std::string(name) + " ended with an unknown exception");
    }
    {
      MutexLock g(mu_);
      auto& r = e->runningOn;
      // Erases one note only, as a nested post may have this thread listed twice.
      r.erase(std::find(r.begin(), r.end(), self));
    }
    callbackDone_.notify_all();
  }
}

std::size_t NotificationCenter::observerCount(std::string_view name) const {
  MutexLock g(mu_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->name == name; }));
}

}  // namespace tarsel
