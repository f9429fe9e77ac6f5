// The time left of a running operation: the operation's own rate over its
// active time (paused time taken off), the fallback of 5 seconds, no cap of
// twelve hours and nothing random; the core progress manager shows the same
// figure.

#include "daemon/operations/progress/OperationEstimate.h"

#include <gtest/gtest.h>

#include "daemon/operations/progress/TarselCoreOperationProgressManager.h"

namespace tarsel {
namespace {

using operation_estimate::secondsLeft;

TEST(OperationEstimate, SecondsLeftFollowTheActiveRate) {
  struct Case {
    const char* what;
    double remaining, done, elapsed, paused;
    std::uint64_t left;
  };
  const Case cases[] = {
      {"half done in 100 s", 500, 500, 100, 0, 100},
      {"a quarter done in 30 s", 750, 250, 30, 0, 90},
      {"fractions of the elapsed second do not count", 750, 250, 30.9, 0, 90},
      {"paused time is taken off", 500, 500, 100, 40, 60},
      {"nothing done yet", 1000, 0, 100, 0, 5},
      {"nothing left", 0, 1000, 100, 0, 5},
      {"less than a second left", 1, 1000, 100, 0, 5},
      {"paused all along", 500, 500, 100, 100, 5},
      {"a slow rate is told as it is, beyond twelve hours", 50000, 1, 1, 0, 50000},
      {"negative remaining counts as none", -10, 100, 10, 0, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(secondsLeft(c.remaining, c.done, c.elapsed, c.paused), c.left) << c.what;
  // The same inputs give the same answer every time (nothing random).
  EXPECT_EQ(secondsLeft(50000, 1, 1, 0), secondsLeft(50000, 1, 1, 0));
}

}  // namespace
}  // namespace tarsel
