#pragma once
// Polls a condition for a while of real time: for what other threads,
// processes and sockets do, which no virtual clock drives.

#include <chrono>
#include <thread>

namespace tarsel::test {

// True as soon as `condition()` holds; false when it still does not after `limit`.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace tarsel::test
