#pragma once
// What follows one engine end of the direct runner, as a pure decision: the
// runner's facts of the moment in, the steps to carry out in order out.
// DirectRunner gathers the facts on its queue and carries the steps out
// (DirectRunnerCompletion.cpp); nothing here reads or changes anything else.
//
// An engine end is ignored once the job was given up; ends the job at a failed
// encryption check; stops the other engine (or cleans up) on a cancel, an
// account-level stop or the cut-off; retries the same list after 10 s six
// times, 120 s thirteen times and 10 s twice (the 22nd failure is not
// retried); hands the engine the next written list, or waits 5 s for the list
// writer; and ends the job in one of its ends (completion, cancel, cut-off,
// connection, stopped) when nothing is left for either engine.
//
// Pure functions; any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::direct_runner_end {

// An engine is tried on one list at most this many times (counts 1 to 21).
inline constexpr std::int64_t kLastRetry = 21;

struct Facts {
  bool engineTwo = false;  // the engine that ended is engine two
  bool givenUp = false;    // the job was ended because retries ran out
  bool encryptionFailed = false;   // an encryption verification failure was seen
  bool encryptionEndDone = false;  // the encryption end has run
  bool errorFileRead = false;      // the ended engine's error file has been read

  bool cancelled = false;
  bool underMaintenance = false;
  bool quotaExceeded = false;  // the storage service refused more data
  bool destinationNotFound = false;
  bool unauthorized = false;
  bool cutOff = false;
  bool firstTimeCancel = true;  // the cancel end has not run
  bool firstTimeCutOff = true;  // the cut-off end has not run

  bool restore = false;
  bool localBackup = false;
  bool continuous = false;
  bool dedupAccount = false;   // a de-duplicating account (its local records flush on a stop)
  std::int32_t accountType = 0;

  bool engineOneRunning = false;
  bool engineTwoRunning = false;
  bool otherOperationRunning = false;  // the other engine's job is under way

  bool engineOneRetryFlag = false;
  bool engineTwoRetryFlag = false;
  std::int64_t engineOneRetryCount = 0;
  std::int64_t engineTwoRetryCount = 0;
  bool engineOneRetryMarker = false;  // engine one shows as retrying
  bool engineTwoRetryMarker = false;
  bool useTunnel = false;

  bool backupRunning = false;
  bool filesEnumerationDone = false;
  std::int64_t listsWritten = 0;        // normal pass: list files written (numbered from 0)
  std::int64_t listHandedOut = -1;      // normal pass: number of the last list given to an engine
  std::int64_t smallListsWritten = 0;   // small-file pass
  std::int64_t smallListHandedOut = -1;
  bool nextListExists = false;       // the normal pass's list file after `listHandedOut` exists
  bool nextSmallListExists = false;  // likewise for the small-file pass
  bool smallPassDue = false;
  bool smallPassBegun = false;

  bool finalStatusDone = false;  // the final status step has run (once per job)
  bool cleanUpCalledOnce = false;
};

enum class Step {
  IgnoreAfterGiveUp,      // trace only
  EncryptionEnd,          // the job ends as an encryption failure
  ReadErrorFile,          // read the ended engine's error file, then decide again
  FlushLocalRecords,      // a local backup of a de-duplicating account flushes its records
  StopEngineTwo,          // stop engine two; its own notice carries on
  StopEngineOne,          // stop engine one; likewise
  CleanUpSection,         // the daemon core's clean-up after the job
  StopTransfers,          // the rsync-protocol transfers of the job stop
  PauseThenRemoveLists,   // 2 s, then the job's list folder goes
  Retry,                  // the retry step (`Decision::retry`)
  WaitForWriter,          // decide again in 5 s
  ResetRetryCount,        // the engine's retry count becomes 0; the in-sync count is read
  ContinueWithNextList,   // the next normal list to this engine; when handed over, nothing after it runs
  BeginSmallPass,         // the small-file pass begins (type 0 flushes first)
  ContinueWithNextSmallList,  // likewise for the small-file pass
  CheckSmallPassEnd,      // the small-file pass's end check starts (when missing); the batch closes
  FinalStatus,            // the final status step (monitors' "Success", the session log's upload)
  CleanUp,                // a clean-up of the job (`Decision::cleanUp`)
  EndJob,                 // one of the job's ends (`Decision::end`)
  ExplicitRetry,          // set the retry flag of `Decision::explicitRetryEngineTwo`'s engine and decide again
  TraceEnd,               // "End of processFinishedOfEngine ..."
};

struct RetryPlan {
  std::int64_t countBefore = 0;
  std::int64_t count = 0;  // the try this is (1 to 21)
  std::chrono::seconds wait{0};
  bool leaveTunnel = false;      // a later try of a run through the tunnel: the tunnel is left for good
  bool lowerOtherToFive = false;  // the other engine's count of 10 or more becomes 5
};

enum class End {
  Completion,
  Cancel,
  CutOff,
  Connection,  // both engines at 20 tries or more
  Stopped,     // an engine went past 20 tries while the job would end
  None,        // nothing to end yet
};

struct CleanUpPlan {
  std::string trace;
  bool giveUp = false;            // the job is given up: later notices are ignored
  bool backupRunningOff = false;  // `mIsBackupRunning` = NO
  bool runningOff = false;        // the daemon's running flag cleared
  bool continuousOff = false;
};

struct Decision {
  std::vector<Step> steps;
  RetryPlan retry;
  End end = End::None;
  CleanUpPlan cleanUp;
  bool explicitRetryEngineTwo = false;
};

// The retry wait of try `count` (1 to 21): 10 s for tries 1 to 6, 120 s for
// 7 to 19, 10 s for 20 and 21.
std::chrono::seconds retryWait(std::int64_t count);

// Whether the final status step runs now (once per job, with both engines
// idle, the writer done, no stop, no retry asked for, both retry counts at
// most 10, no list left).
bool finalStatusDue(const Facts& facts);

Decision decide(const Facts& facts);

// The small-file pass's end check (every 3 s once an engine found no list of
// that pass left): nothing while either engine runs, a retry waits or a list
// of either pass waits for an engine; then the final status step (when due)
// and the job's end as without a small-file pass.
Decision smallPassEnd(const Facts& facts);

// What ended a job that reached the daemon core's clean-up, as its report
// and the daemon session log name it, by the runner's flags.
struct CleanUpFacts {
  bool restore = false;
  bool continuous = false;
  bool cancelled = false;
  bool underMaintenance = false;
  bool encryptionFailed = false;
  bool restoreLocationMissing = false;
  bool quotaExceeded = false;
  bool connectionFailed = false;  // given up after the last retry
};

// The first that holds of: cancelled, under maintenance, encryption
// verification failed, restore location missing, quota, connection failure;
// empty when none does (the job's own end has reported it).
std::string cleanUpStatus(const CleanUpFacts& facts);

}  // namespace tarsel::direct_runner_end
