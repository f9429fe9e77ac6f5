#pragma once
// What the engines controller does when one of its engines ends, as a pure
// decision: the facts of the moment in, the steps to run in order out. The
// engines controller gathers the facts and carries the steps out in one
// place (TarselCoreOperationEnginesController::carryOutEngineEnd).
//
// A backup engine's end starts the next piece of work that is waiting (the
// next backup file list, the next link list, the small-file engines), or
// waits for the file lists, or, once every engine started has ended, runs
// the work a de-duplicating backup still has and completes the operation. A
// link engine's end first starts the next link list when one is waiting, and
// the rest is decided again on the facts after that start (a started list
// changes the counts).
//
// Pure functions; any thread.

#include <cstdint>
#include <vector>

namespace tarsel::engine_end {

struct Facts {
  bool linkEngine = false;         // a link engine ended (else a backup engine)
  bool nextLinkListTried = false;  // link end: the decision after the next link list's start
  bool retryLimitReached = false;  // this engine's or the cumulative retry limit is passed
  bool continuing = false;         // the manager wants engine processing to go on
  std::int64_t engineIndex = 0;    // backup file lists handed to engines so far
  std::int64_t engineTotal = 0;    // backup file lists written so far
  std::int64_t runningEngines = 0;
  std::int64_t maxEngines = 0;
  bool startsHeld = false;         // engine starts are held while the operation is paused
  bool dedupBackup = false;        // an online backup of a de-duplicating account
  bool hasLinkHandler = false;
  std::int64_t linkIndex = 0;      // link lists handed to link engines so far
  std::int64_t linkTotal = 0;      // link lists written so far
  std::int64_t smallFileIndex = 0;
  std::int64_t smallFileTotal = 0;
  bool fileListsComplete = false;  // every file list is written (or the operation stopped)
  std::int64_t enginesCompleted = 0;
  std::int64_t enginesLaunched = 0;
  bool linkListInProgress = false;  // the link file lists are being generated
  std::int64_t linksCompleted = 0;
  std::int64_t linksLaunched = 0;
};

enum class Step {
  StopForRetryLimit,         // stop the operation: too many retries
  ReportAtCapacity,          // a list waits, but as many engines run as may
  ReportStartHeld,           // a list waits, but starts are held while paused
  StartNextEngine,           // the next backup file list
  StartNextLinkList,         // the next link list
  DecideAgain,               // gather the facts again and decide the rest
  StartSmallFileEngines,
  FlushServerDatabase,       // hand the server database updater its pending records
  WaitForFileLists,          // wait for more lists: reset the parser's output mark
  ReportTaskCompleted,
  RunPendingWork,            // the backup's pending work; when it starts any, no step after it runs
  ReportLinkListInProgress,  // wait: the link lists are being generated
  ReportWaitingForOthers,    // wait: engines or lists are still pending
  CompleteAll,               // every engine and list is done
  CompleteAllStopped,        // stopped, and every engine started has ended
};

std::vector<Step> decide(const Facts& facts);

}  // namespace tarsel::engine_end
