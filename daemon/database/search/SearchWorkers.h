#pragma once
// SearchWorkers: the threads of a search controller's database queries and
// drive walks. A search's owner starts its next search, or closes the
// database, from inside the end call of the last one, that is on a worker's
// own thread: joinAll never joins the calling thread (that worker is joined
// later, from another thread), and a controller destroyed from inside a
// worker's call lets that thread end by itself.
//
// Threads: any.

#include <functional>
#include <thread>
#include <vector>

#include "foundation/runtime/Mutex.h"

namespace tarsel {

class SearchWorkers {
 public:
  SearchWorkers() = default;
  ~SearchWorkers();
  SearchWorkers(const SearchWorkers&) = delete;
  SearchWorkers& operator=(const SearchWorkers&) = delete;

  void run(std::function<void()> work);
  void joinAll();

 private:
  Mutex mu_;
  std::vector<std::thread> threads_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
