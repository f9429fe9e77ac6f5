// The engine-end decision and the retry rule of the two-engine runs, as
// tables: the facts of one engine's end in, the steps out.

#include "daemon/two_engine/shared_flows/TwoEngineEndDecision.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/two_engine/shared_flows/TwoEngineRetryRule.h"

namespace tarsel {
namespace {

using two_engine_end::Facts;
using enum two_engine_end::Step;
using Steps = std::vector<two_engine_end::Step>;

TEST(TwoEngineRetryRule, LongWaitsThenShortOnlyWhileTheOtherEngineIsRetryingToo) {
  struct Case {
    int own, other;
    bool retry;
    int waitSeconds;
  };
  const std::vector<Case> cases = {
      {0, 0, true, 60},  {1, 0, true, 60},  {8, 0, true, 60},   // retries 1..9 after 60 s
      {9, 0, false, 0},                                         // tenth: the other never retried
      {9, 1, true, 10},  {9, 9, true, 10},  {10, 5, true, 10},  // tenth and eleventh after 10 s
      {9, 10, false, 0},                                        // the other is past its ninth
      {11, 5, false, 0},                                        // no twelfth
  };
  for (const auto& c : cases) {
    const auto v = two_engine_retry::next(c.own, c.other);
    EXPECT_EQ(v.retry, c.retry) << c.own << "/" << c.other;
    EXPECT_EQ(v.count, c.own + 1) << c.own << "/" << c.other;
    if (c.retry) {
      EXPECT_EQ(v.wait.count(), c.waitSeconds) << c.own << "/" << c.other;
    }
  }
  EXPECT_FALSE(two_engine_retry::atLimit(9));
  EXPECT_TRUE(two_engine_retry::atLimit(10));
}

// An online backup of an ordinary account, two batches written and handed
// out, the walk over, the other engine idle.
Facts backupAtItsEnd() {
  Facts f;
  f.backupRunning = true;
  f.gatheringDone = true;
  f.batchesWritten = 2;
  f.batchesHandedOut = 1;
  return f;
}

TEST(TwoEngineEndDecision, OneEnginesEndAsATable) {
  struct Case {
    const char* name;
    std::function<void(Facts&)> set;
    Steps steps;
  };
  const std::vector<Case> cases = {
      {"last batch done, other idle: the run ends", [](Facts&) {}, {EndRun}},
      {"last batch done, other still runs: nothing yet", [](Facts& f) { f.otherRunning = true; }, {Exit}},
      {"a batch is waiting: hand it out", [](Facts& f) { f.batchesWritten = 3; }, {TryNextBatch, EndRun}},
      {"batches used up while the walk goes on: wait 5 s",
       [](Facts& f) { f.gatheringDone = false; }, {WaitAndDecideAgain}},
      {"a restore search still adds batches: wait",
       [](Facts& f) {
         f.restore = true;
         f.backupRunning = false;
         f.searchRunning = true;
       },
       {WaitAndDecideAgain}},
      {"cancelled: stop all", [](Facts& f) { f.cancelled = true; }, {StopAll}},
      {"under maintenance: stop all", [](Facts& f) { f.underMaintenance = true; }, {StopAll}},
      {"blocked, quota, critical: stop all", [](Facts& f) { f.accountStop = true; }, {StopAll}},
      {"first retry request: after 60 s", [](Facts& f) { f.ownRetryRequested = true; }, {RetryAfterLongWait}},
      {"ninth retry: still 60 s",
       [](Facts& f) {
         f.ownRetryRequested = true;
         f.ownRetryCount = 8;
       },
       {RetryAfterLongWait}},
      {"tenth request, the other never retried: the retries are used up",
       [](Facts& f) {
         f.ownRetryRequested = true;
         f.ownRetryCount = 9;
       },
       {EndRetriesUsedUp}},
      {"tenth request while the other is at its third retry: 10 s",
       [](Facts& f) {
         f.ownRetryRequested = true;
         f.ownRetryCount = 9;
         f.otherRetryCount = 3;
       },
       {RetryAfterShortWait}},
      {"after a retry-limit end: only a trace", [](Facts& f) { f.retryLimitEnded = true; }, {IgnoreAfterRetryLimit}},
      {"the de-duplicating flow ends this run", [](Facts& f) { f.dedupFlowOwnsEnd = true; }, {Ignore}},
      {"no batch written, both idle, walk over: the run ends",
       [](Facts& f) {
         f.batchesWritten = 0;
         f.batchesHandedOut = -1;
       },
       {EndRun}},
      {"no batch written, walk going on, other at its limit: used up",
       [](Facts& f) {
         f.batchesWritten = 0;
         f.gatheringDone = false;
         f.otherRetryCount = 10;
       },
       {EndRetriesUsedUp}},
      {"both retry counts at their limit: used up",
       [](Facts& f) {
         f.ownRetryCount = 11;
         f.otherRetryCount = 10;
         f.ownRetryRequested = true;
         f.otherRetryRequested = true;
       },
       {EndRetriesUsedUp}},
      {"small files, other engine still on ordinary batches: wait",
       [](Facts& f) {
         f.smallFiles = true;
         f.otherRunning = true;
         f.smallWritten = 1;
       },
       {TryNextBatch, NoteOrdinaryDone, WaitAndDecideAgain}},
      {"small files, other engine done: the small-file pass",
       [](Facts& f) {
         f.smallFiles = true;
         f.otherDoneWithOrdinary = true;
         f.smallWritten = 1;
       },
       {TryNextBatch, NoteOrdinaryDone, BeginSmallPass, TrySmallBatch, StartSmallPassEndCheck}},
      {"small-file pass begun: the next small batch",
       [](Facts& f) {
         f.smallFiles = true;
         f.smallPassBegun = true;
         f.smallWritten = 3;
         f.smallHandedOut = 0;
       },
       {TryNextBatch, TrySmallBatch, StartSmallPassEndCheck}},
      {"restore, batches used up, other idle: the run ends",
       [](Facts& f) {
         f.restore = true;
         f.backupRunning = false;
       },
       {EndRun}},
      {"de-duplicated online account, gathering going on: wait",
       [](Facts& f) {
         f.dedupAccount = true;
         f.gatheringDone = false;
       },
       {WaitAndDecideAgain}},
      {"local backup, other retrying: nothing yet",
       [](Facts& f) {
         f.local = true;
         f.batchesWritten = 3;
         f.otherRetryRequested = true;
       },
       {TryNextBatch, Exit}},
  };
  for (const auto& c : cases) {
    Facts f = backupAtItsEnd();
    c.set(f);
    EXPECT_EQ(two_engine_end::decide(f), c.steps) << c.name;
  }
}

}  // namespace
}  // namespace tarsel
