#pragma once
// Polls a condition for a while of real time: for what other threads,
// processes and sockets do, which no virtual clock drives.

#include <chrono>
#include <thread>

namespace tarsel::test {

// True as soon as `condition()` holds; false when it still does not after `limit`.
// The bound is set for a loaded two-core machine running sanitizer builds: a
// wait returns as soon as its condition holds, so a generous bound costs a
// passing run nothing. Never use it to show that something does not happen.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace tarsel::test
