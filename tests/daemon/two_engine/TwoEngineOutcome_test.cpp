// The one outcome of a two-engine run: the order of conditions for backups
// and restores, and the reporter that tells once per run.

#include "daemon/two_engine/shared_flows/TwoEngineOutcome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarsel {
namespace {

namespace o = two_engine_outcome;

// Flattens an outcome to kind|message|stop so that a single string comparison checks all three
// fields. A cancel with no message that does stop the item reads "cancel||stop".
std::string describe(const o::Outcome& out) {
  // Indexed by the numeric value of the outcome's kind, so the order here must follow the enum's.
  // A new kind needs an entry, or the lookup reads past the end of the array.
  const char* kinds[] = {"success", "failure", "over quota", "cancel"};
  return std::string(kinds[static_cast<int>(out.kind)]) + "|" + out.message + "|" + (out.stopItem ? "stop" : "-");
}

TEST(TwoEngineOutcome, OneOutcomeByTheOrderOfConditions) {
  // Each row starts from default facts and sets only what differs. Rows that set two conditions at
  // once pin down which one wins.
  struct Case {
    const char* name;
    bool restore;
    std::function<void(o::Facts&)> set;
    std::string expected;
  };
  // Built from the shared constant, so rewording the message does not break the rows for either
  // direction.
  const std::string connection = std::string("failure|") + o::kConnectionFailed + "|stop";
  const std::vector<Case> cases = {
      {"backup, nothing wrong", false, [](o::Facts&) {}, "success||stop"},
      {"backup, files failed", false, [](o::Facts& f) { f.failureCount = 2; }, "failure||stop"},
      // An engine error code never ends a run as a success: with its
      // description, or with the empty text when it has none.
      {"backup, account code with its description", false,
       [](o::Facts& f) {
         f.errorCode = 1003;
         f.criticalDescription = "Error: Protocol version mismatch.";
       },
       "failure|Error: Protocol version mismatch.|stop"},
      {"backup, verification code at the end, no description", false, [](o::Facts& f) { f.errorCode = 1002; },
       "failure||stop"},
      {"restore, account code without a description", true, [](o::Facts& f) { f.errorCode = 1006; },
       "failure||stop"},
      {"backup, retries used up, files unaccounted", false,
       [](o::Facts& f) {
         // Used-up retries count as a lost connection here because 5 files were considered and
         // none is set as accounted for.
         f.retryCountOne = 10;
         f.filesConsidered = 5;
       },
       connection},
      {"backup, retries used up but every file accounted", false,
       [](o::Facts& f) {
         // The other engine's counter is used up this time, but 5 of 5 files are accounted for, so
         // the backup still succeeds.
         f.retryCountTwo = 10;
         f.filesConsidered = 5;
         f.filesAccounted = 5;
       },
       "success||stop"},
      {"backup cancelled, with failed files", false,
       [](o::Facts& f) {
         // Cancelling outranks failed files: the one failure does not turn the result into a
         // failure.
         f.cancelled = true;
         f.failureCount = 1;
       },
       "cancel||stop"},
      {"backup over quota", false, [](o::Facts& f) { f.quotaExceeded = true; }, "over quota|Quota Exceeded|stop"},
      {"backup blocked before quota", false,
       [](o::Facts& f) {
         f.blocked = true;
         f.quotaExceeded = true;
       },
       "failure|Account has been blocked|stop"},
      {"backup under maintenance", false, [](o::Facts& f) { f.underMaintenance = true; },
       "failure|Account is under maintenance|stop"},
      {"backup with a critical error: its description, once", false,
       [](o::Facts& f) {
         f.errorCode = 1001;
         f.criticalDescription = "Error: Account has been expired";
         f.failureCount = 3;
       },
       "failure|Error: Account has been expired|stop"},
      {"backup stopped by the controller, no failures: not silent", false,
       [](o::Facts& f) { f.backupStopped = true; }, "failure||stop"},
      {"the manager's own failure first", false,
       [](o::Facts& f) {
         // Outranks even a cancel, which is set as well to prove the order.
         f.ownFailure = "The backup set is empty.";
         f.cancelled = true;
       },
       "failure|The backup set is empty.|stop"},
      {"restore under maintenance: no stop item", true, [](o::Facts& f) { f.underMaintenance = true; },
       "failure|Account is under maintenance|-"},
      {"restore with a wrong key: one message", true,
       [](o::Facts& f) {
         f.wrongKey = true;
         f.failureCount = 1;
       },
       std::string("failure|") + o::kWrongKey + "|stop"},
      {"restore unauthorised: one message", true, [](o::Facts& f) { f.unauthorized = true; },
       "failure|Unexpected error|stop"},
      {"restore, retries used up", true, [](o::Facts& f) { f.retryCountTwo = 10; }, connection},
      {"restore cancelled", true, [](o::Facts& f) { f.cancelled = true; }, "cancel||stop"},
      {"restore, wrong password", true, [](o::Facts& f) { f.wrongPassword = true; },
       "failure|Error: Password Mismatch|stop"},
      {"restore, nothing wrong", true, [](o::Facts&) {}, "success||stop"},
  };
  for (const auto& c : cases) {
    // Fresh facts for every row keep one row's conditions from leaking into the next.
    o::Facts f;
    f.restore = c.restore;
    c.set(f);
    EXPECT_EQ(describe(o::decide(f)), c.expected) << c.name;
  }
}

TEST(TwoEngineOutcome, TheReporterTellsOncePerRunEvenFromManyThreads) {
  TwoEngineOutcomeReporter reporter;
  // Atomic because the sinks may run on any of the eight threads.
  std::atomic<int> ends{0};
  std::atomic<int> stops{0};
  TwoEngineOutcomeSinks sinks;
  // All three endings share one counter, so a second report of a different kind would also show up
  // as 2.
  sinks.finished = [&] { ++ends; };
  sinks.failed = [&](const std::string&) { ++ends; };
  sinks.cancelled = [&] { ++ends; };
  sinks.stopItem = [&] { ++stops; };
  std::vector<std::thread> threads;
  // The index is captured by value, since the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      o::Facts f;
      // Even threads report a cancel and odd ones a success, so competing outcomes race for the
      // single report.
      f.cancelled = i % 2 == 0;
      (void)reporter.report(f, sinks);
    });
  // Joining comes before the counters are read, so no report is still under way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(stops.load(), 1);
  // A reporter that has already told refuses further reports until it is rearmed.
  EXPECT_FALSE(reporter.report(o::Facts{}, sinks));
  reporter.rearm();
  EXPECT_TRUE(reporter.report(o::Facts{}, sinks));
  // One ending from the race plus one after rearming; the refused call in between added nothing.
  EXPECT_EQ(ends.load(), 2);
}

}  // namespace
}  // namespace tarsel
