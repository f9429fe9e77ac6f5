/*
 * Early returns rank the work: the first test that holds settles the answer, and the closing steps
 * are reached only once fileListsComplete is true. The retry limit is tested before either kind of
 * end. A link engine's end can take two passes, and nextLinkListTried marks the second one.
 */
#include "daemon/operations/engine/EngineEndDecision.h"

namespace tarsel::engine_end {

namespace {

std::vector<Step> backupEngineEnd(const Facts& f) {
  if (f.engineIndex < f.engineTotal && f.continuing) {
    // A waiting list ends the decision here even when it cannot start: with engineIndex 3,
    // engineTotal 5 and 2 of 2 engines running, the answer is ReportAtCapacity alone, and no link
    // or small-file work is considered.
    if (f.runningEngines >= f.maxEngines) return {Step::ReportAtCapacity};
    if (f.startsHeld) return {Step::ReportStartHeld};
    return {Step::StartNextEngine};
  }
  if (f.dedupBackup && f.hasLinkHandler && f.linkIndex < f.linkTotal && f.continuing) return {Step::StartNextLinkList};
  if (f.continuing && f.smallFileIndex < f.smallFileTotal) return {Step::StartSmallFileEngines};
  if (!f.fileListsComplete) {
    // The last running engine of a de-duplicating backup hands on what the
    // server database has still to learn before the wait.
    if (f.dedupBackup && f.continuing && f.enginesLaunched == f.enginesCompleted)
      return {Step::FlushServerDatabase, Step::WaitForFileLists};
    return {Step::WaitForFileLists};
  }
  std::vector<Step> steps{Step::ReportTaskCompleted};
  if (f.enginesCompleted != f.enginesLaunched) return steps;
  if (!f.dedupBackup) {
    steps.push_back(Step::CompleteAll);
    return steps;
  }
  steps.push_back(Step::RunPendingWork);
  // Tested before the counts, because while the link lists are still being generated 0 completed,
  // 0 launched and 0 in total would already look like CompleteAll.
  if (f.linkListInProgress && f.continuing)
    steps.push_back(Step::ReportLinkListInProgress);
  else if (f.linksCompleted == f.linkTotal && f.linksLaunched == f.linksCompleted)
    steps.push_back(Step::CompleteAll);
  else if (f.continuing)
    steps.push_back(Step::ReportWaitingForOthers);
  else if (f.linksLaunched == f.linksCompleted)
    steps.push_back(Step::CompleteAllStopped);
  return steps;
}

std::vector<Step> linkEngineEnd(const Facts& f) {
  // The second pass must skip this branch: with more link lists waiting after the start, it would
  // otherwise ask for another start instead of deciding the rest.
  if (!f.nextLinkListTried && f.continuing && f.linkIndex < f.linkTotal)
    return {Step::StartNextLinkList, Step::DecideAgain};
  if (!f.fileListsComplete) return {Step::WaitForFileLists};
  std::vector<Step> steps{Step::ReportTaskCompleted};
  if (f.linksCompleted != f.linksLaunched) return steps;
  const bool enginesDone = f.enginesCompleted == f.enginesLaunched;
  if (f.linkListInProgress && f.continuing) {
    steps.push_back(Step::ReportLinkListInProgress);
  } else if (enginesDone && f.engineIndex == f.engineTotal) {
    steps.push_back(Step::RunPendingWork);
    steps.push_back(Step::CompleteAll);
  } else if (f.continuing) {
    steps.push_back(Step::ReportWaitingForOthers);
  } else if (enginesDone) {
    steps.push_back(Step::CompleteAllStopped);
  }
  return steps;
}

}  // namespace

std::vector<Step> decide(const Facts& f) {
  // A stopped operation is not stopped again; its engines run out.
  if (f.retryLimitReached && f.continuing && !f.nextLinkListTried) return {Step::StopForRetryLimit};
  return f.linkEngine ? linkEngineEnd(f) : backupEngineEnd(f);
}

}  // namespace tarsel::engine_end
