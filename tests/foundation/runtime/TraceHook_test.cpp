#include "foundation/runtime/TraceHook.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/notifications/NotificationCenter.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// The lines a test's own receiver was given (one test at a time).
std::vector<std::string>& received() {
  static std::vector<std::string> lines;
  return lines;
}
void receive(const std::string& line) { received().push_back(line); }

// Puts back the receiver the program had (the logger's) when the test ends.
class ReceiverScope {
 public:
  explicit ReceiverScope(TraceReceiver receiver) : previous_(setTraceReceiver(receiver)) { received().clear(); }
  ~ReceiverScope() { setTraceReceiver(previous_); }
  TraceReceiver previous() const { return previous_; }

 private:
  TraceReceiver previous_;
};

// The run loops and queues sit below the logger and never call it; in a
// program that has the logger, their lines still reach the daemon trace.
TEST(TraceHook, LoopAndQueueFailuresReachTheDaemonTraceThroughTheLogger) {
  test::TempRoot root;
  root.writeFile("var/lib/tarsel/logs/DaemonTrace.log", "");  // the logger writes into an existing folder
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  bool after = false;
  loop.post([] { throw std::runtime_error("posted boom"); });
  loop.scheduleTimer(1s, false, [] { throw 42; });
  loop.scheduleTimer(2s, false, [&] { after = true; });
  ASSERT_TRUE(test::driven(clock, [&] { return loop.runUntil([&] { return after; }, 10s); }));
  OperationQueue queue;
  queue.addOperation([] { throw std::runtime_error("operation boom"); }, "thrower");
  queue.waitUntilAllOperationsAreFinished();

  const std::string trace = root.readFile("var/lib/tarsel/logs/DaemonTrace.log");
  for (const char* expected : {"RunLoop: a posted task ended with an exception: posted boom",
                               "RunLoop: a timer ended with an unknown exception",
                               "Operation thrower ended with an exception: operation boom"})
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
}

TEST(TraceHook, AnInstalledReceiverGetsEachLineWhole) {
  ReceiverScope scope(&receive);
  EXPECT_NE(scope.previous(), nullptr) << "the logger installs itself when it is part of the program";
  NotificationCenter center;
  int token = 0;
  center.addObserver("Thing", &token, [](const Value&) { throw std::runtime_error("observer boom"); });
  center.post("Thing");
  EXPECT_EQ(received(),
            std::vector<std::string>{"NotificationCenter: observer of Thing ended with an exception: observer boom"});
}

TEST(TraceHook, WithoutAReceiverTheLineGoesToStandardError) {
  ReceiverScope scope(nullptr);
  testing::internal::CaptureStderr();
  reportTrace("no logger here: 100% of %s kept as text");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no logger here: 100% of %s kept as text\n");
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace tarsel
