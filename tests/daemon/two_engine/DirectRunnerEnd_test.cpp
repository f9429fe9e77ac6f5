// What follows one engine end of the direct runner, as a table: the retry
// waits and their limit, the explicit retry, the waits for the list writer,
// the stops, the ends of the job and the hand-over of the next list.

#include "daemon/two_engine/direct_runner/DirectRunnerEnd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarsel::direct_runner_end {
namespace {

using enum Step;

// An online backup of a type-0 account in its middle: two engines, four lists
// written, the first two handed out, the writer done, this engine (one) idle.
Facts running() {
  // Fields not set here keep the defaults of Facts, so a row built on this base names only what
  // differs from it.
  Facts f;
  // Already read, because a false value here makes ReadErrorFile the only step and would hide the
  // route a row is after.
  f.errorFileRead = true;
  f.backupRunning = true;
  f.engineTwoRunning = true;
  f.otherOperationRunning = true;
  f.listsWritten = 4;
  // An index from 0, while listsWritten is a count: 1 means that lists 0 and 1 are out and list 2
  // comes next.
  f.listHandedOut = 1;
  f.nextListExists = true;
  f.filesEnumerationDone = true;
  return f;
}

// The last engine of a job ends: nothing left for it.
Facts lastEnd() {
  Facts f = running();
  // These two go off together: with either engine two or another operation still shown as running,
  // this would not stand for the last end of the job.
  f.engineTwoRunning = false;
  f.otherOperationRunning = false;
  // Equal to listsWritten, one past the last index 3, which is how used-up lists look. At index 3
  // the decision would still try ContinueWithNextList first.
  f.listHandedOut = 4;
  f.nextListExists = false;
  return f;
}

// One engine end. `change` edits a fresh copy of running(), and `steps` is the exact sequence the
// decision must give, order included.
struct Row {
  const char* name;
  std::function<void(Facts&)> change;
  std::vector<Step> steps;
  // Compared only when the last step is EndJob. In other rows it stays None and is not checked.
  End end = End::None;
  // Null skips the clean-up checks. A text demands that trace and also that the clean-up is marked
  // as a give-up.
  const char* cleanUpTrace = nullptr;
};

// Pins both the steps and their precedence. Many rows set two competing facts at once, so the
// expected list shows which one wins; changing the order of checks in decide() shows up here by
// the row's name.
TEST(DirectRunnerEndDecision, EachEngineEndTakesItsRoute) {
  const Row rows[] = {
      {"a notice after the give-up only traces", [](Facts& f) { f.givenUp = true; f.engineOneRetryFlag = true; },
       {IgnoreAfterGiveUp}},
      {"a failed encryption check ends the job first",
       [](Facts& f) { f.encryptionFailed = true; f.cancelled = true; }, {EncryptionEnd}},
      {"the encryption end runs once", [](Facts& f) { f.encryptionFailed = true; f.encryptionEndDone = true; },
       {ResetRetryCount, ContinueWithNextList}},
      {"the error file is read before anything else", [](Facts& f) { f.errorFileRead = false; }, {ReadErrorFile}},
      {"no error file when cancelled, under maintenance and cut off at once",
       [](Facts& f) {
         f.errorFileRead = false;
         // The three reasons are set together while engine two runs. The stop is asked for once,
         // and StopTransfers, which a cut-off alone brings, is not expected.
         f.cancelled = f.underMaintenance = f.cutOff = true;
       },
       {StopEngineTwo}},
      {"a cancel stops the running engine", [](Facts& f) { f.cancelled = true; }, {StopEngineTwo}},
      {"a cancel stops engine one when two is idle",
       [](Facts& f) {
         f.cancelled = true;
         // Swaps the running engine, since running() has two at work; the stop has to go to
         // whichever engine still runs.
         f.engineTwoRunning = false;
         f.engineOneRunning = true;
       },
       {StopEngineOne}},
      {"a de-duplicating local backup flushes its records at a stop",
       [](Facts& f) { f.unauthorized = f.localBackup = f.dedupAccount = true; }, {FlushLocalRecords, StopEngineTwo}},
      {"the last cancelled engine cleans up and ends the job as cancelled",
       [](Facts& f) {
         // Replaces the whole base from running(), so it has to come before the other changes;
         // anything set earlier would be lost.
         f = lastEnd();
         f.cancelled = true;
       },
       {CleanUpSection, PauseThenRemoveLists, EndJob}, End::Cancel},
      {"the cancel end runs once",
       [](Facts& f) {
         f = lastEnd();
         f.cancelled = true;
         // The section clean-up and the list removal are still expected on a repeated cancel; only
         // EndJob gives way to TraceEnd, so the job is not ended twice.
         f.firstTimeCancel = false;
         f.backupRunning = false;
       },
       {CleanUpSection, PauseThenRemoveLists, TraceEnd}},
      {"a cut-off stops the transfers and the other engine", [](Facts& f) { f.cutOff = true; },
       {StopTransfers, StopEngineTwo}},
      {"the last engine at the cut-off ends the job as cut off",
       [](Facts& f) {
         f = lastEnd();
         // Unlike the cancel, a cut-off expects no CleanUpSection; the transfers are stopped
         // before the lists are removed.
         f.cutOff = true;
       },
       {StopTransfers, PauseThenRemoveLists, EndJob}, End::CutOff},
      {"a cancel after a cut-off: the cancel end", [](Facts& f) { f = lastEnd(); f.cutOff = f.cancelled = true; },
       {CleanUpSection, PauseThenRemoveLists, StopTransfers, PauseThenRemoveLists, EndJob}, End::Cancel},
      {"an engine asking for a retry is retried", [](Facts& f) { f.engineOneRetryFlag = true; }, {Retry}},
      {"no retry over the quota", [](Facts& f) { f.engineOneRetryFlag = true; f.quotaExceeded = true; },
       {StopEngineTwo}},
      {"no retry after a cancel, even with nothing running",
       [](Facts& f) {
         f = lastEnd();
         f.engineOneRetryFlag = f.cancelled = true;
       },
       {CleanUpSection, PauseThenRemoveLists, EndJob}, End::Cancel},
      {"the 22nd failure is not retried: the give-up",
       [](Facts& f) {
         f = lastEnd();
         // The writer is unfinished and no next list exists, which would otherwise suggest waiting
         // for the writer. The give-up has to win over that wait.
         f.filesEnumerationDone = false;
         f.listHandedOut = 1;
         f.engineOneRetryFlag = f.engineOneRetryMarker = true;
         // The count holds the retries already made, so 21 here means the failure being handled is
         // the 22nd.
         f.engineOneRetryCount = 21;
       },
       {CleanUp}, End::None, "CleanUpSection Normal 9 when one or both engines has exceeded count"},
      {"the give-up of a de-duplicating account",
       [](Facts& f) {
         f = lastEnd();
         f.accountType = 1;
         f.listHandedOut = 1;
         // Says which engine has ended. The flag, marker and count that matter are then those of
         // engine two, so all three are set on that side.
         f.engineTwo = true;
         f.engineTwoRetryFlag = f.engineTwoRetryMarker = true;
         f.engineTwoRetryCount = 22;
       },
       {CleanUp}, End::None, "CleanUpSection Normal 8 when one or both engines has exceeded count"},
      {"a pending retry past its limit with the marker gone: the count goes back to 0, no give-up",
       [](Facts& f) {
         f = lastEnd();
         f.listHandedOut = 1;
         // The flag is set but the marker is not, and that alone separates this from a give-up.
         // Lists 2 and 3 are not handed out, yet the reset is the only step.
         f.engineOneRetryFlag = true;
         f.engineOneRetryCount = 22;
       },
       {ResetRetryCount}},
      {"the writer still writes and no list waits: wait 5 s",
       [](Facts& f) {
         f.filesEnumerationDone = false;
         // Index 3 is the last of the four lists written so far. List 4 may still come because the
         // writer is not done, hence the wait.
         f.listHandedOut = 3;
         f.nextListExists = false;
       },
       {WaitForWriter}},
      {"the writer still writes but a list waits: it is handed over", [](Facts& f) { f.filesEnumerationDone = false; },
       {ResetRetryCount, ContinueWithNextList}},
      {"an engine showing as retrying keeps its count", [](Facts& f) { f.engineOneRetryMarker = true; },
       {ContinueWithNextList}},
      {"the last list handed out while the other runs: nothing more",
       [](Facts& f) {
         // The same position as in the waiting row, but with the writer done. The continuation is
         // tried, finds nothing, and the end is only traced because engine two still runs.
         f.listHandedOut = 3;
         f.nextListExists = false;
       },
       {ResetRetryCount, ContinueWithNextList, TraceEnd}},
      {"the last engine with nothing left: the final status and the completion", [](Facts& f) { f = lastEnd(); },
       {FinalStatus, EndJob}, End::Completion},
      {"a single engine whose continuation finds no list: the completion",
       [](Facts& f) {
         f = lastEnd();
         f.listsWritten = 1;
         // Index 0 of one list is not yet past the end, so the count is reset and the continuation
         // tried before the completion. With 4 of 4 both steps are skipped.
         f.listHandedOut = 0;
       },
       {ResetRetryCount, ContinueWithNextList, FinalStatus, EndJob}, End::Completion},
      {"no list written at all: the completion", [](Facts& f) { f = lastEnd(); f.listsWritten = 0; f.listHandedOut = -1; },
       {FinalStatus, EndJob}, End::Completion},
      {"both engines at 20 tries: the connection end",
       [](Facts& f) {
         f = lastEnd();
         // Neither engine asks for a retry here; the two counts alone turn the completion into the
         // connection end. One engine at 20 is not enough, as the next row shows.
         f.engineOneRetryCount = f.engineTwoRetryCount = 20;
       },
       {EndJob}, End::Connection},
      {"one engine at 20 tries: the completion without the final status",
       [](Facts& f) {
         f = lastEnd();
         f.engineOneRetryCount = 20;
       },
       {EndJob}, End::Completion},
      {"a count above 10 keeps the final status away",
       [](Facts& f) {
         f = lastEnd();
         // The count belongs to the other engine, not the one that ended: 11 on either side is
         // enough to drop FinalStatus.
         f.engineTwoRetryCount = 11;
       },
       {EndJob}, End::Completion},
      {"the final status runs once",
       [](Facts& f) {
         f = lastEnd();
         f.finalStatusDone = true;
       },
       {EndJob}, End::Completion},
      {"the final status waits while the other engine waits for its retry",
       [](Facts& f) {
         f = lastEnd();
         f.engineTwo = true;
         // Engine two ended, but engine one still has its first retry pending, so the job must
         // neither publish a final status nor end.
         f.engineOneRetryFlag = true;
         f.engineOneRetryCount = 1;
       },
       {TraceEnd}},
      {"engine one shows as retrying without its flag: the explicit retry",
       [](Facts& f) {
         f = lastEnd();
         // The marker without the flag leads to ExplicitRetry, after the final status. The flag
         // would have led to Retry.
         f.engineOneRetryMarker = true;
         f.engineOneRetryCount = 3;
       },
       {FinalStatus, ExplicitRetry}},
      {"an engine past 20 tries showing as retrying: the stopped end",
       [](Facts& f) {
         f = lastEnd();
         f.engineTwoRetryMarker = true;
         f.engineTwoRetryCount = 21;
       },
       {EndJob}, End::Stopped},
      {"both engines asking for retries beyond the last: the final check",
       [](Facts& f) {
         f = lastEnd();
         // Flags without markers, and no list left: neither Retry nor the give-up clean-up
         // applies, and the counts decide the end.
         f.engineOneRetryFlag = f.engineTwoRetryFlag = true;
         f.engineOneRetryCount = f.engineTwoRetryCount = 21;
       },
       {EndJob}, End::Connection},
      {"the small-file pass begins after the normal lists",
       [](Facts& f) {
         f = lastEnd();
         f.listsWritten = 1;
         f.listHandedOut = 0;
         // The normal lists have to be used up first. One decision then both begins the small pass
         // and asks for its next list, so no further engine end is needed to start it.
         f.smallPassDue = true;
         f.smallListsWritten = 2;
         f.nextSmallListExists = true;
       },
       {ResetRetryCount, ContinueWithNextList, BeginSmallPass, ContinueWithNextSmallList}},
      {"the small-file pass used up: its end check",
       [](Facts& f) {
         f = lastEnd();
         f.smallPassDue = f.smallPassBegun = true;
         f.smallListsWritten = 2;
         // Equal to smallListsWritten, so used up by the same rule as the normal lists.
         // CheckSmallPassEnd then takes the place of EndJob.
         f.smallListHandedOut = 2;
       },
       {FinalStatus, CheckSmallPassEnd}},
  };
  for (const auto& row : rows) {
    // Built anew for every row, so no change leaks into the next one.
    Facts f = running();
    row.change(f);
    const Decision d = decide(f);
    EXPECT_EQ(d.steps, row.steps) << row.name;
    // The kind of end has a meaning only together with EndJob, so it is left unchecked for every
    // other last step.
    if (!d.steps.empty() && d.steps.back() == EndJob) {
      EXPECT_EQ(d.end, row.end) << row.name;
    }
    if (row.cleanUpTrace) {
      EXPECT_EQ(d.cleanUp.trace, row.cleanUpTrace) << row.name;
      EXPECT_TRUE(d.cleanUp.giveUp) << row.name;
    }
  }
}

// Tries 1 to 6 wait 10 s, 7 to 19 wait 120 s, 20 and 21 wait 10 s; the 22nd
// failure is not retried.
TEST(DirectRunnerEndDecision, AnEngineFailingEveryTimeIsRetried21TimesWithTheWaitsOfItsTries) {
  std::vector<std::int64_t> waits;
  Facts f = running();
  f.engineOneRetryFlag = true;
  // Has no bound of its own: it ends at the first decision that is not exactly one Retry, so it
  // relies on the retry limit being kept.
  for (;;) {
    const Decision d = decide(f);
    if (d.steps != std::vector<Step>{Retry}) break;
    EXPECT_EQ(d.retry.countBefore, f.engineOneRetryCount);
    waits.push_back(d.retry.wait.count());
    // Only the count is carried over, while the flag stays on, as for an engine that fails again
    // each time. The first round starts from no retries and waits 10 s.
    f.engineOneRetryCount = d.retry.count;
  }
  // 6 + 13 + 2 gives 21 waits, 60 + 1560 + 20 = 1640 s in all.
  std::vector<std::int64_t> expected(6, 10);
  expected.insert(expected.end(), 13, 120);
  expected.insert(expected.end(), 2, 10);
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(f.engineOneRetryCount, kLastRetry);
}

TEST(DirectRunnerEndDecision, TheFirstRetryLowersTheOtherEnginesCountOfTenOrMoreAndLaterTriesLeaveTheTunnel) {
  struct Case {
    bool two;
    std::int64_t own, other;
    bool tunnel;
    bool lower, leave;
  };
  // Lowering needs an own count of 0 and another of at least 10: 0 and 10 lowers, 0 and 9 does
  // not, 1 and 12 does not. Leaving the tunnel needs a tunnel in use and an own count of at least
  // 1.
  const Case cases[] = {
      {false, 0, 10, false, true, false}, {false, 0, 9, false, false, false}, {true, 0, 14, true, true, false},
      {false, 1, 12, true, false, true},  {true, 4, 0, true, false, true},   {false, 3, 0, false, false, false},
  };
  for (const auto& c : cases) {
    Facts f = running();
    f.engineTwo = c.two;
    (c.two ? f.engineTwoRetryFlag : f.engineOneRetryFlag) = true;
    (c.two ? f.engineTwoRetryCount : f.engineOneRetryCount) = c.own;
    (c.two ? f.engineOneRetryCount : f.engineTwoRetryCount) = c.other;
    // The engine that ended must be the idle one, so the running flags of the base are swapped
    // when that is engine two.
    if (c.two) {
      f.engineTwoRunning = false;
      f.engineOneRunning = true;
    }
    f.useTunnel = c.tunnel;
    const Decision d = decide(f);
    // An assertion rather than an expectation, because the retry fields checked next only describe
    // a decision to retry.
    ASSERT_EQ(d.steps, std::vector<Step>{Retry}) << c.own << " " << c.other;
    EXPECT_EQ(d.retry.lowerOtherToFive, c.lower) << c.own << " " << c.other;
    EXPECT_EQ(d.retry.leaveTunnel, c.leave) << c.own << " " << c.other;
  }
}

TEST(DirectRunnerEndDecision, TheCleanUpAfterTheLastListFollowsTheAccountType) {
  struct Case {
    bool local, continuous;
    std::int32_t type;
    const char* trace;
    bool runningOff;
  };
  // The engine's continuation found no list while lists of the other
  // engine's pass are still out (so the completion is not yet examined).
  const Case cases[] = {
      {false, false, 0, " ProcessFinishedOfEngine : CleanUp Called 4 -0", true},
      {true, false, 2, " ProcessFinishedOfEngine : CleanUp Called 4 -0", true},
      {true, true, 0, " ProcessFinishedOfEngine : CleanUp Called 5 -0", true},
      {false, false, 1, " ProcessFinishedOfEngine : CleanUp Called 6 -0", false},
      {false, false, 3, "", false},
  };
  for (const auto& c : cases) {
    Facts f = lastEnd();
    f.listsWritten = 4;
    // List 2 is due and 2 is below the 4 written, so the lists do not count as used up and no
    // EndJob is expected.
    f.listHandedOut = 1;
    f.nextListExists = false;  // list 2 went missing
    f.localBackup = c.local;
    f.continuous = c.continuous;
    f.accountType = c.type;
    const Decision d = decide(f);
    if (*c.trace == 0) {
      EXPECT_EQ(d.steps, (std::vector<Step>{ResetRetryCount, ContinueWithNextList, FinalStatus})) << c.type;
      continue;
    }
    // The clean-up comes last, after the final status. The de-duplicating type 1 differs from the
    // other traced cases in leaving runningOff unset, while backupRunningOff is set in all of
    // them.
    EXPECT_EQ(d.steps, (std::vector<Step>{ResetRetryCount, ContinueWithNextList, FinalStatus, CleanUp})) << c.type;
    EXPECT_EQ(d.cleanUp.trace, c.trace);
    EXPECT_EQ(d.cleanUp.runningOff, c.runningOff) << c.type;
    EXPECT_TRUE(d.cleanUp.backupRunningOff);
  }
}

// What the daemon core's clean-up reports of a job, by the runner's flags:
// the first that holds, none when the job ended another way.
TEST(DirectRunnerCleanUpStatus, TheFirstFlagThatHoldsNamesTheEnd) {
  struct Case {
    const char* what;
    CleanUpFacts facts;
    std::string status;
  };
  // Starts from default facts and applies one setter, so each case shows only the flags it turns
  // on.
  auto with = [](auto set) {
    CleanUpFacts f;
    set(f);
    return f;
  };
  // Several cases set two flags to fix the precedence: cancel before maintenance, maintenance
  // before connection, encryption before quota, quota before connection. The restore flag only
  // changes the wording of a cancel. The leading space of the cancel texts is part of the expected
  // value.
  const std::vector<Case> cases{
      {"nothing: the job's own end", {}, ""},
      {"a cancel before the maintenance", with([](CleanUpFacts& f) { f.cancelled = f.underMaintenance = true; }),
       " The scheduled backup has been cancelled."},
      {"a restore's cancel", with([](CleanUpFacts& f) { f.cancelled = f.restore = true; }),
       " The scheduled restore has been cancelled."},
      {"under maintenance", with([](CleanUpFacts& f) { f.underMaintenance = f.connectionFailed = true; }),
       "Backup operation stopped. Reason: Account is under maintenance"},
      {"encryption", with([](CleanUpFacts& f) { f.encryptionFailed = f.quotaExceeded = true; }),
       "encryption verification failed"},
      {"restore location", with([](CleanUpFacts& f) { f.restore = f.restoreLocationMissing = true; }),
       "Unable to perform the Restore operation, Reason: Restore location does not exist."},
      {"quota", with([](CleanUpFacts& f) { f.quotaExceeded = f.connectionFailed = true; }),
       "You have exceeded the allocated quota limit. For further backups you have to upgrade your account."},
      {"retries used up", with([](CleanUpFacts& f) { f.connectionFailed = true; }),
       "Unable to continue backup operation. Reason: Connection to the server failed. Try later."},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanUpStatus(c.facts), c.status) << c.what;
}

}  // namespace
}  // namespace tarsel::direct_runner_end
