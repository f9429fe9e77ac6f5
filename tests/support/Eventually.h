#pragma once
// Polls a condition for a while of real time: for what other threads,
// processes and sockets do, which no virtual clock drives.

#include <chrono>
#include <thread>

namespace tarsel::test {

// True as soon as `condition()` holds; false when it still does not after `limit`.
// The limit is generous: it costs a passing test nothing, and a loaded two-core
// machine running sanitizer builds side by side can be many times slower than
// a quiet one.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace tarsel::test
