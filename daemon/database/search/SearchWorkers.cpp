#include "daemon/database/search/SearchWorkers.h"

namespace tarsel {

SearchWorkers::~SearchWorkers() {
  joinAll();
  MutexLock lock(mu_);
  // Destroyed from inside a worker's own call: that thread ends by itself
  // right after (it touches nothing of its controller once the call returns).
  for (auto& t : threads_)
    if (t.joinable()) t.detach();
}

void SearchWorkers::run(std::function<void()> work) {
  std::thread t(std::move(work));
  MutexLock lock(mu_);
  threads_.push_back(std::move(t));
}

void SearchWorkers::joinAll() {
  std::vector<std::thread> others;
  {
    MutexLock lock(mu_);
    std::vector<std::thread> own;
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) own.push_back(std::move(t));
      else others.push_back(std::move(t));
    }
    threads_ = std::move(own);
  }
  for (auto& t : others)
    if (t.joinable()) t.join();
}

}  // namespace tarsel
