/*
 * Maps the state at one engine's end to an ordered list of steps. decide tests the overriding
 * stops first, then a retry, then whether batches remain, and returns at the first answer that
 * settles the matter. Where nothing is left to hand out, bothEnginesCheck decides whether the run
 * ends or this engine merely leaves. No state is kept between calls, so a caller that waits and
 * decides again must pass fresh facts.
 */
#include "daemon/two_engine/shared_flows/TwoEngineEndDecision.h"

#include "daemon/two_engine/shared_flows/TwoEngineRetryRule.h"

namespace tarsel::two_engine_end {

namespace {

// Every written batch of a base has been handed out (none written counts as
// used up only where `emptyCounts`).
bool usedUp(std::int32_t written, std::int32_t handedOut, bool emptyCounts) {
  if (written == 0) return emptyCounts;
  // Batches are numbered from 0 and -1 means none handed out: with 3 written, number 2 is the
  // last, since 2 + 1 >= 3.
  return handedOut + 1 >= written;
}

// While the other engine runs, the answer is just Exit, which leaves the ending to that engine's
// own end.
std::vector<Step> bothEnginesCheck(const Facts& f) {
  using enum Step;
  const bool anyRetryFlag = f.ownRetryRequested || f.otherRetryRequested;
  const bool anyAtLimit =
      two_engine_retry::atLimit(f.ownRetryCount) || two_engine_retry::atLimit(f.otherRetryCount);
  if (!f.otherRunning && f.gatheringDone) {
    if (f.smallFiles) return {StartSmallPassEndCheck};
    // Both engines stopped, gathering done.
    if (!f.cancelled && !f.underMaintenance && two_engine_retry::atLimit(f.ownRetryCount) &&
        two_engine_retry::atLimit(f.otherRetryCount))
      return {EndRetriesUsedUp};
    if (f.restore && !anyRetryFlag) return {EndRun};
    if (f.backupRunning && !anyRetryFlag) return {EndRun};
    // A pending retry request keeps the run open through the Exit below, unless one engine has
    // reached its limit.
    if (anyAtLimit) return {EndRun};
    return {Exit};
  }
  if (!f.otherRunning && !f.gatheringDone && anyAtLimit) return {EndRetriesUsedUp};
  return {Exit};
}

}  // namespace

std::vector<Step> decide(const Facts& f) {
  using enum Step;
  if (f.dedupFlowOwnsEnd) return {Ignore};
  if (f.retryLimitEnded) return {IgnoreAfterRetryLimit};
  if (f.cancelled || f.underMaintenance || f.accountStop) return {StopAll};

  // A request with a count above the limit falls through; it then blocks TryNextBatch below.
  if (f.ownRetryRequested && f.ownRetryCount <= two_engine_retry::kLimit) {
    const auto verdict = two_engine_retry::next(f.ownRetryCount, f.otherRetryCount);
    if (!verdict.retry) return {EndRetriesUsedUp};
    return {verdict.wait == two_engine_retry::kLongWait ? RetryAfterLongWait : RetryAfterShortWait};
  }

  const bool retried = f.ownRetryRequested;  // a request beyond the last retry
  const bool anyRetryFlag = f.ownRetryRequested || f.otherRetryRequested;
  const bool anyOverLast = f.ownRetryCount > two_engine_retry::kLimit || f.otherRetryCount > two_engine_retry::kLimit;

  if ((!f.backupRunning && !f.restore) || (f.ownRetryRequested && f.otherRetryRequested)) return bothEnginesCheck(f);
  if (f.batchesWritten <= 0 && f.smallWritten <= 0) return bothEnginesCheck(f);
  // An empty base counts as used up here, so a set without small files can still finish.
  if (usedUp(f.batchesWritten, f.batchesHandedOut, true) && usedUp(f.smallWritten, f.smallHandedOut, true) &&
      f.gatheringDone && !f.searchRunning)
    return bothEnginesCheck(f);

  // More may come: wait for the list writer when a base is used up.
  const bool moreMayCome = !f.gatheringDone || f.searchRunning;
  // Here an empty base does not count, or a set without small files would wait although ordinary
  // batches remain.
  if (moreMayCome &&
      (usedUp(f.batchesWritten, f.batchesHandedOut, false) || usedUp(f.smallWritten, f.smallHandedOut, false)))
    return {WaitAndDecideAgain};

  std::vector<Step> steps;
  if (f.restore) {
    if (!retried) steps.push_back(TryNextBatch);
    if (!f.otherRunning && !anyRetryFlag) {
      steps.push_back(EndRun);
    } else if (!f.otherRunning && anyOverLast) {
      steps.push_back(CancelSearch);
      steps.push_back(EndRun);
    } else {
      steps.push_back(Exit);
    }
    return steps;
  }

  if (!retried) steps.push_back(TryNextBatch);
  if (f.smallFiles) {
    if (!f.smallPassBegun) {
      steps.push_back(NoteOrdinaryDone);
      // The small-file pass must not begin while the other engine still works on ordinary batches.
      if (!f.otherDoneWithOrdinary && f.engineTwoAllowed && f.otherRunning) {
        steps.push_back(WaitAndDecideAgain);
        return steps;
      }
      steps.push_back(BeginSmallPass);
    }
    steps.push_back(TrySmallBatch);
    steps.push_back(StartSmallPassEndCheck);
    return steps;
  }
  if (!f.otherRunning) {
    // A de-duplicating online backup is not ended here before its gathering is done.
    if (!anyRetryFlag && (f.local || !f.dedupAccount || f.gatheringDone)) {
      steps.push_back(EndRun);
      return steps;
    }
    if (!f.local && anyOverLast) {
      steps.push_back(EndRetriesUsedUp);
      return steps;
    }
  }
  steps.push_back(Exit);
  return steps;
}

}  // namespace tarsel::two_engine_end
