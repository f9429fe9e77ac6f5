#pragma once
// Polls a condition for a while of real time: for what other threads,
// processes and sockets do, which no virtual clock drives.

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarsel::test {

// True as soon as `condition()` holds; false when it still does not after `limit`.
// The limit is generous: it costs a passing test nothing, and a loaded two-core
// machine running sanitizer builds side by side can be many times slower than
// a quiet one.
// Between two looks it waits 2 ms, or three times what the last look took when
// that is longer (at most 50 ms): a look that reads a growing trace or a tree
// of files under the sanitizers takes milliseconds, and at a fixed 2 ms step the
// test then took most of a core from the program it was waiting for (half of a
// two-core machine). A cheap look keeps the 2 ms step.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using std::chrono::steady_clock;
  constexpr auto kStep = std::chrono::milliseconds(2);
  constexpr auto kLongestStep = std::chrono::milliseconds(50);
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    const auto before = steady_clock::now();
    if (condition()) return true;
    const auto look = steady_clock::now() - before;
    const auto step = std::clamp<steady_clock::duration>(3 * look, kStep, kLongestStep);
    const steady_clock::duration left = end - steady_clock::now();
    std::this_thread::sleep_for(std::min(step, std::max<steady_clock::duration>(left, kStep)));
  }
  return condition();
}

}  // namespace tarsel::test
