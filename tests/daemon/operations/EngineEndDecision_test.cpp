// What runs next when a backup or link engine ends: a table of the facts of
// the moment and the steps the engines controller carries out in order.

#include "daemon/operations/engine/EngineEndDecision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tarsel {
namespace {

using engine_end::Facts;
using engine_end::Step;
using Steps = std::vector<Step>;

// A de-duplicating backup with two engines, every list handed out, every
// engine and link engine ended, still going on.
Facts allDone(bool link) {
  // Each index below equals its total and each completed count equals its launched count, so
  // nothing waits to start or to end. A case breaks one of these equalities to leave one kind of
  // work open. The flags not set here (retryLimitReached, startsHeld, linkListInProgress,
  // nextLinkListTried) keep the defaults of Facts, and the cases rely on those being false.
  Facts f;
  f.linkEngine = link;
  f.continuing = true;
  f.engineIndex = 4;
  f.engineTotal = 4;
  f.runningEngines = 0;
  // With no engine running there is room for two, so a waiting list can start unless a case raises
  // runningEngines.
  f.maxEngines = 2;
  f.dedupBackup = true;
  f.hasLinkHandler = true;
  f.linkIndex = 2;
  f.linkTotal = 2;
  // Equal values mean that no small-file list waits; the case that wants some sets index 0 of 3.
  f.smallFileIndex = -1;
  f.smallFileTotal = -1;
  f.fileListsComplete = true;
  f.enginesCompleted = 4;
  f.enginesLaunched = 4;
  f.linksCompleted = 2;
  f.linksLaunched = 2;
  return f;
}

// One row of the table: link picks which kind of engine ended, change edits a fresh allDone()
// result, and expected is compared whole, so a missing, extra or swapped step fails.
struct Case {
  const char* what;
  bool link;
  std::function<void(Facts&)> change;
  Steps expected;
};

// The first row of each half changes nothing and pins the baseline, so the other rows can be read
// as differences from it.
const std::vector<Case> kCases = {
    // --- a backup engine ended ---
    {"backup: all done", false, [](Facts&) {},
     {Step::ReportTaskCompleted, Step::RunPendingWork, Step::CompleteAll}},
    {"backup: retry limit passed", false, [](Facts& f) { f.retryLimitReached = true; }, {Step::StopForRetryLimit}},
    {"backup: retry limit passed after a stop: the engines run out", false,
     [](Facts& f) {
       // Once the operation is stopped, the passed limit no longer asks for a stop; the steps are
       // those of the all-done row.
       f.retryLimitReached = true;
       f.continuing = false;
     },
     {Step::ReportTaskCompleted, Step::RunPendingWork, Step::CompleteAll}},
    {"backup: a list waits", false, [](Facts& f) { f.engineIndex = 2; }, {Step::StartNextEngine}},
    {"backup: a list waits, engines at capacity", false,
     [](Facts& f) {
       // Lists 2 and up of 4 wait, but 2 running engines meet the maximum of 2, so nothing starts.
       f.engineIndex = 2;
       f.runningEngines = 2;
     },
     {Step::ReportAtCapacity}},
    {"backup: a list waits, paused", false,
     [](Facts& f) {
       // runningEngines is still 0, so there is room, and the hold alone keeps the list from
       // starting.
       f.engineIndex = 2;
       f.startsHeld = true;
     },
     {Step::ReportStartHeld}},
    {"backup: a list waits, but stopped", false,
     [](Facts& f) {
       // Five launched against four completed leaves one engine running, so the steps end before
       // any completion.
       f.engineIndex = 2;
       f.continuing = false;
       f.enginesLaunched = 5;
     },
     {Step::ReportTaskCompleted}},
    {"backup: a link list waits", false, [](Facts& f) { f.linkIndex = 1; }, {Step::StartNextLinkList}},
    {"backup: a link list waits, no link handler: the written lists count", false,
     [](Facts& f) {
       // Link list 1 of 2 is never handed out, yet without a handler it must not hold up the end.
       f.linkIndex = 1;
       f.hasLinkHandler = false;
     },
     {Step::ReportTaskCompleted, Step::RunPendingWork, Step::CompleteAll}},
    {"backup: small-file lists wait", false,
     [](Facts& f) {
       f.smallFileIndex = 0;
       f.smallFileTotal = 3;
     },
     {Step::StartSmallFileEngines}},
    {"backup: lists still being written, last engine", false, [](Facts& f) { f.fileListsComplete = false; },
     {Step::FlushServerDatabase, Step::WaitForFileLists}},
    {"backup: lists still being written, engines running", false,
     [](Facts& f) {
       // Same unfinished lists as the row above, but 5 launched against 4 completed means this is
       // not the last engine, so the database flush drops out.
       f.fileListsComplete = false;
       f.enginesLaunched = 5;
     },
     {Step::WaitForFileLists}},
    {"backup: lists still being written, not de-duplicating", false,
     [](Facts& f) {
       // The last engine has ended here too; the flush is missing because it belongs to
       // de-duplicating backups.
       f.fileListsComplete = false;
       f.dedupBackup = false;
     },
     {Step::WaitForFileLists}},
    {"backup: other engines still running", false, [](Facts& f) { f.enginesLaunched = 5; },
     {Step::ReportTaskCompleted}},
    {"backup: not de-duplicating, all done", false, [](Facts& f) { f.dedupBackup = false; },
     {Step::ReportTaskCompleted, Step::CompleteAll}},
    {"backup: link lists being generated", false, [](Facts& f) { f.linkListInProgress = true; },
     {Step::ReportTaskCompleted, Step::RunPendingWork, Step::ReportLinkListInProgress}},
    {"backup: link engine still running", false, [](Facts& f) { f.linksLaunched = 3; },
     {Step::ReportTaskCompleted, Step::RunPendingWork, Step::ReportWaitingForOthers}},
    {"backup: stopped, link engine still running", false,
     [](Facts& f) {
       // While going on, these counts also give ReportWaitingForOthers; after a stop that report
       // is dropped, and completion is still left to the link engine's end.
       f.linksLaunched = 3;
       f.continuing = false;
     },
     {Step::ReportTaskCompleted, Step::RunPendingWork}},
    {"backup: stopped with link lists not handed out", false,
     [](Facts& f) {
       // Two of three link lists were launched and both ended; the third will not start after the
       // stop, so the end is CompleteAllStopped, not CompleteAll.
       f.linkTotal = 3;
       f.continuing = false;
     },
     {Step::ReportTaskCompleted, Step::RunPendingWork, Step::CompleteAllStopped}},

    // --- a link engine ended ---
    {"link: all done", true, [](Facts&) {},
     {Step::ReportTaskCompleted, Step::RunPendingWork, Step::CompleteAll}},
    {"link: retry limit passed", true, [](Facts& f) { f.retryLimitReached = true; }, {Step::StopForRetryLimit}},
    {"link: a link list waits", true, [](Facts& f) { f.linkIndex = 1; },
     {Step::StartNextLinkList, Step::DecideAgain}},
    {"link: after the next list's start, it runs", true,
     [](Facts& f) {
       // The facts as they may stand when DecideAgain is carried out: the new list makes 3
       // launched against 2 completed. List 2 of 3 also waits, but nextLinkListTried keeps it from
       // starting now.
       f.linkIndex = 2;
       f.linkTotal = 3;
       f.linksLaunched = 3;
       f.nextLinkListTried = true;
     },
     {Step::ReportTaskCompleted}},
    {"link: after the next list's start, the retry limit is not looked at again", true,
     [](Facts& f) {
       // Both the passed limit and the waiting list would change the answer without
       // nextLinkListTried; with it, the equal counts lead on to completion.
       f.nextLinkListTried = true;
       f.retryLimitReached = true;
       f.linkIndex = 1;
     },
     {Step::ReportTaskCompleted, Step::RunPendingWork, Step::CompleteAll}},
    {"link: lists still being written", true, [](Facts& f) { f.fileListsComplete = false; },
     {Step::WaitForFileLists}},
    {"link: other link engines still running", true, [](Facts& f) { f.linksLaunched = 3; },
     {Step::ReportTaskCompleted}},
    {"link: link lists being generated", true, [](Facts& f) { f.linkListInProgress = true; },
     {Step::ReportTaskCompleted, Step::ReportLinkListInProgress}},
    {"link: link lists being generated, stopped", true,
     [](Facts& f) {
       // Without the stop, the list generation holds back completion, as in the row above; after
       // it, the steps equal the all-done row.
       f.linkListInProgress = true;
       f.continuing = false;
     },
     {Step::ReportTaskCompleted, Step::RunPendingWork, Step::CompleteAll}},
    {"link: backup engines still running", true, [](Facts& f) { f.enginesLaunched = 5; },
     {Step::ReportTaskCompleted, Step::ReportWaitingForOthers}},
    {"link: backup lists not all handed out", true, [](Facts& f) { f.engineIndex = 3; },
     {Step::ReportTaskCompleted, Step::ReportWaitingForOthers}},
    {"link: stopped, backup lists not all handed out", true,
     [](Facts& f) {
       // The fourth backup list will not be handed out any more, so there is nothing to wait for
       // and the stopped form of completion follows.
       f.engineIndex = 3;
       f.continuing = false;
     },
     {Step::ReportTaskCompleted, Step::CompleteAllStopped}},
    {"link: stopped, backup engines still running", true,
     [](Facts& f) {
       // One backup engine has yet to end, so completion is not among the steps even though the
       // operation is stopped.
       f.enginesLaunched = 5;
       f.continuing = false;
     },
     {Step::ReportTaskCompleted}},
};

// Writes the enumerators as numbers, in the order of the steps, for the failure message; an empty
// list gives an empty text.
std::string describe(const Steps& steps) {
  std::string out;
  for (Step s : steps) out += std::to_string(static_cast<int>(s)) + " ";
  return out;
}

TEST(EngineEndDecision, WhatRunsNextFollowsTheFactsOfTheMoment) {
  for (const Case& c : kCases) {
    // A new baseline for every row keeps one row's change out of the next, and EXPECT lets the
    // remaining rows run after a failure.
    Facts f = allDone(c.link);
    c.change(f);
    const Steps got = engine_end::decide(f);
    EXPECT_EQ(got, c.expected) << c.what << ": got " << describe(got) << ", want " << describe(c.expected);
  }
}

TEST(EngineEndDecision, ASecondDecisionAfterALinkListStartNeverStartsAnotherOne) {
  // The counts move once the list has started; the second decision only
  // looks at what is left, so one engine end starts one link list at most.
  Facts f = allDone(true);
  // List 1 of 2 waits, just as in the row that expects StartNextLinkList and DecideAgain; only the
  // flag below differs.
  f.linkIndex = 1;
  f.nextLinkListTried = true;
  const Steps got = engine_end::decide(f);
  EXPECT_EQ(std::count(got.begin(), got.end(), Step::StartNextLinkList), 0);
  // DecideAgain must be absent as well, or the second decision would ask for a third.
  EXPECT_EQ(std::count(got.begin(), got.end(), Step::DecideAgain), 0);
}

}  // namespace
}  // namespace tarsel
