#pragma once
// EventReadLoop: the read loop both kernel event sources share. It waits for
// its descriptor or for a wake-up, reads one block and hands it on, until
// stop(). stop() wakes the wait at once; a stop that comes before run() makes
// the next run() return at once. A failed poll or read ends the loop with an
// error (no retry in a tight loop).
//
// Threads: run() on one thread; stop() from any thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <span>

#include "foundation/runtime/Status.h"

namespace tarsel {

class EventReadLoop {
 public:
  EventReadLoop();
  ~EventReadLoop();
  EventReadLoop(const EventReadLoop&) = delete;
  EventReadLoop& operator=(const EventReadLoop&) = delete;

  bool usable() const { return wakeFd_ >= 0; }
  // `what` names the descriptor in error texts.
  [[nodiscard]] Status run(int fd, std::span<unsigned char> buffer, const char* what,
                           const std::function<void(std::size_t bytes)>& onBlock);
  void stop();
  bool stopRequested() const { return stop_.load(); }

 private:
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
};

}  // namespace tarsel
