#pragma once
// What a two-engine manager does when one of its engines ends, as a pure
// decision: the facts of the moment in, the steps to run in order out. The
// manager gathers the facts on its queue and carries the steps out
// (VexloOperationManager::carryOutEngineEnd); the rsync-protocol twin and the
// direct runner can feed it their own facts.
//
// An engine end stops everything on a cancel or an account-level condition;
// retries the same batch when the run asked for it (TwoEngineRetryRule);
// hands the engine the next batch file, or waits 5 s for the list writer
// when the written batches are used up and more may come; begins the
// small-file pass once both engines are done with the ordinary batches; and
// ends the run through the one outcome reporter when nothing is left.
//
// Pure functions; any thread.

#include <cstdint>
#include <vector>

namespace tarsel::two_engine_end {

struct Facts {
  bool engineTwo = false;            // the engine that ended is engine two
  bool dedupFlowOwnsEnd = false;     // an online backup of a type-1 account whose gathering is done
  bool retryLimitEnded = false;      // the run was already ended because the retries were used up
  bool cancelled = false;
  bool underMaintenance = false;
  bool accountStop = false;          // quota exceeded, no space, blocked or unauthorised
  bool ownRetryRequested = false;    // this engine's last run asked for a retry
  bool otherRetryRequested = false;
  std::int32_t ownRetryCount = 0;
  std::int32_t otherRetryCount = 0;
  bool otherRunning = false;         // the other engine's run is not over (its end not read yet) or waits for its retry
  bool backupRunning = false;
  bool restore = false;
  bool local = false;                // a local backup
  bool dedupAccount = false;         // account type 1 or 2
  bool gatheringDone = false;        // every batch file of the set is written
  bool searchRunning = false;        // a restore search still adds batches
  std::int32_t batchesWritten = 0;   // ordinary batch files written
  std::int32_t batchesHandedOut = -1;  // number of the last ordinary batch handed to an engine
  std::int32_t smallWritten = 0;     // small-file batch files written
  std::int32_t smallHandedOut = -1;
  bool smallFiles = false;           // small files were found (Wi-Fi device)
  bool smallPassBegun = false;
  bool otherDoneWithOrdinary = false;  // the other engine has finished its ordinary batches
  bool engineTwoAllowed = true;
};

enum class Step {
  Ignore,                 // the de-duplicating flow ends this run: nothing
  IgnoreAfterRetryLimit,  // trace only
  StopAll,                // stop the engines still running, then end the run
  RetryAfterLongWait,     // this engine again on the same batch after 60 s
  RetryAfterShortWait,    // the same after 10 s
  EndRetriesUsedUp,       // mark the run ended for used-up retries, then end it
  WaitAndDecideAgain,     // the engine stays counted; decide again after 5 s
  TryNextBatch,           // the next ordinary batch file; when it starts the engine, no step after it runs
  NoteOrdinaryDone,       // this engine has finished its ordinary batches
  BeginSmallPass,
  TrySmallBatch,          // the next small-file batch; when it starts the engine, no step after it runs
  StartSmallPassEndCheck, // the small-file pass ends through its own end check
  CancelSearch,
  EndRun,                 // the run ends: the one outcome
  Exit,                   // nothing more for this end
};

std::vector<Step> decide(const Facts& facts);

}  // namespace tarsel::two_engine_end
