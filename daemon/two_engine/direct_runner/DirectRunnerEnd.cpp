/*
 * Works out what has to follow when one of the two engines ends, without carrying any of it out.
 * The caller passes a snapshot of facts; the main decision returns an ordered list of steps
 * together with the details of a retry, a clean-up or the job's end. Its tests run from the most
 * urgent to the ordinary: give-up, encryption, error file, stops, cut-off, retry, the job's end
 * and then the next list. The end of the small-file pass is judged separately but by the same
 * rules for the end and the final status. Nothing is remembered between calls, so each needs fresh
 * facts, and the steps have to be run in their order.
 */
#include "daemon/two_engine/direct_runner/DirectRunnerEnd.h"

#include "daemon/core/services/DirectRunnerService.h"

namespace tarsel::direct_runner_end {

namespace {

// A retry is granted at a count up to this and raises it by one, so kLastRetry is the highest
// count a granted retry can set.
constexpr std::int64_t kRetryLimit = kLastRetry - 1;  // a count up to this is tried again
// A count of 10 still allows the final status step; 11 on either engine holds it back.
constexpr std::int64_t kFinalStatusLimit = 10;

// Reads the facts from the side of the engine that has just ended, so the rules need not be
// written twice. It keeps only a reference: the Facts must outlive it, and a changed copy needs a
// View of its own.
struct View {
  const Facts& f;
  bool ownFlag() const { return f.engineTwo ? f.engineTwoRetryFlag : f.engineOneRetryFlag; }
  std::int64_t ownCount() const { return f.engineTwo ? f.engineTwoRetryCount : f.engineOneRetryCount; }
  std::int64_t otherCount() const { return f.engineTwo ? f.engineOneRetryCount : f.engineTwoRetryCount; }
  bool ownMarker() const { return f.engineTwo ? f.engineTwoRetryMarker : f.engineOneRetryMarker; }
  bool anyFlag() const { return f.engineOneRetryFlag || f.engineTwoRetryFlag; }
  bool bothIdle() const { return !f.engineOneRunning && !f.engineTwoRunning; }
  // A cut-off is not among these reasons, because decide gives it a block of its own with a
  // different first step.
  bool stopReason() const {
    return f.cancelled || f.underMaintenance || f.quotaExceeded || f.destinationNotFound || f.unauthorized;
  }
  bool online() const { return !f.localBackup; }
};

// A pass's lists are used up once its counter has reached its count; a pass
// with no list written has nothing left.
bool usedUp(std::int64_t written, std::int64_t handedOut) { return written <= 0 || handedOut >= written; }

// The first match wins. Without a cancel or maintenance, a first cut-off comes first, then a lost
// connection, which needs both engines at the limit. With one of them, the cancel end goes ahead
// of the cut-off, which is chosen only once the first-time cancel mark is gone. Completion
// requires that neither engine has a retry flag or marker, and None tells finalCheck to look for a
// retry still owed.
End jobEnd(const Facts& f) {
  const View v{f};
  const bool stop = f.cancelled || f.underMaintenance;
  if (!stop && f.cutOff && f.firstTimeCutOff) return End::CutOff;
  if (!stop && !f.cutOff && f.engineOneRetryCount >= kRetryLimit && f.engineTwoRetryCount >= kRetryLimit)
    return End::Connection;
  if (stop && f.firstTimeCancel) return End::Cancel;
  if (stop && f.cutOff && f.firstTimeCutOff) return End::CutOff;
  if (f.backupRunning && !v.anyFlag() && !f.engineOneRetryMarker && !f.engineTwoRetryMarker) return End::Completion;
  return End::None;
}

// The job's end, once both engines are idle and the writer is done; else the
// give-up when retries ran out before the writer was done.
void finalCheck(const Facts& f, Decision& d) {
  const View v{f};
  // The status step is placed before any EndJob, since the steps are run in order.
  if (finalStatusDue(f)) d.steps.push_back(Step::FinalStatus);
  if (v.bothIdle() && f.filesEnumerationDone) {
    // While a small-file pass is due, the end is not judged here but left to that pass's own
    // check.
    if (f.smallPassDue) {
      d.steps.push_back(Step::CheckSmallPassEnd);
      return;
    }
    d.end = jobEnd(f);
    if (d.end != End::None) {
      d.steps.push_back(Step::EndJob);
      return;
    }
    // The completion's condition does not hold: an engine that shows as
    // retrying without its flag is retried now; past the retries, the stop.
    if (f.engineOneRetryMarker && f.engineOneRetryCount <= kRetryLimit && !f.engineOneRetryFlag) {
      // Only one engine is retried per decision, engine one before engine two; the other's turn
      // can come with a later decision.
      d.steps.push_back(Step::ExplicitRetry);
      d.explicitRetryEngineTwo = false;
      return;
    }
    if (f.engineTwoRetryMarker && f.engineTwoRetryCount <= kRetryLimit && !f.engineTwoRetryFlag) {
      d.steps.push_back(Step::ExplicitRetry);
      d.explicitRetryEngineTwo = true;
      return;
    }
    // Both engines are known to be idle here, so the counts decide: with both within the limit the
    // end is only traced, with either above it the job ends as stopped.
    if (!v.bothIdle() || (f.engineOneRetryCount <= kRetryLimit && f.engineTwoRetryCount <= kRetryLimit)) {
      d.steps.push_back(Step::TraceEnd);
      return;
    }
    d.end = End::Stopped;
    d.steps.push_back(Step::EndJob);
    return;
  }
  if (v.bothIdle() && !f.filesEnumerationDone &&
      (f.engineOneRetryCount > kRetryLimit || f.engineTwoRetryCount > kRetryLimit)) {
    // With the writer still at work, one engine past the limit is enough to give up.
    d.cleanUp = {"Calling clean up section because retryCountEngine has exceeded for either of the engines and "
                 "enumeration is not completed yet",
                 true, false, false, false};
    d.steps.push_back(Step::CleanUp);
  }
  d.steps.push_back(Step::TraceEnd);
}

bool finalCheckDue(const Facts& f) {
  // Any one of these is enough. An engine that ends before a first list is written comes here too,
  // and finalCheck then only traces or gives up, as the enumeration is not done. For the last
  // case, 3 lists written and 3 handed out are used up, while 3 and 2 are not.
  return f.cancelled || f.underMaintenance || f.cutOff || !f.backupRunning ||
         (f.engineOneRetryFlag && f.engineTwoRetryFlag) || (f.listsWritten < 1 && f.smallListsWritten < 1) ||
         (usedUp(f.listsWritten, f.listHandedOut) && usedUp(f.smallListsWritten, f.smallListHandedOut) &&
          f.filesEnumerationDone);
}

// After the engine's own part: the final status step and the clean-up by
// account type.
void afterNormal(const Facts& f, Decision& d) {
  const View v{f};
  // While a small pass or either engine's retry is outstanding there is nothing to conclude.
  if (f.smallPassDue || v.anyFlag()) return;
  if (finalStatusDue(f)) d.steps.push_back(Step::FinalStatus);
  if (!v.bothIdle()) return;
  // This only goes into the trace text, as in "CleanUp Called 4 -1"; it does not keep the clean-up
  // from being chosen.
  const std::string once = std::to_string(f.cleanUpCalledOnce ? 1 : 0);
  // A continuous local backup is cleaned up without waiting for the enumeration, unlike the two
  // branches below. It must be tested first, since the next condition also accepts a local backup.
  if (f.localBackup && f.continuous) {
    d.cleanUp = {" ProcessFinishedOfEngine : CleanUp Called 5 -" + once, false, true, true, true};
  } else if ((v.online() && f.accountType == 0) || f.localBackup) {
    if (!f.filesEnumerationDone) return;
    d.cleanUp = {" ProcessFinishedOfEngine : CleanUp Called 4 -" + once, false, true, true, true};
  } else if (v.online() && (f.accountType == 1 || f.accountType == 2)) {
    if (!f.filesEnumerationDone) return;
    d.cleanUp = {" ProcessFinishedOfEngine : CleanUp Called 6 -" + once, false, true, false, false};
  } else {
    return;
  }
  d.steps.push_back(Step::CleanUp);
}

// The clean-up checks of an engine whose retry is pending but not granted.
void cleanUpChecks(const Facts& f, Decision& d) {
  const View v{f};
  if (!v.bothIdle() || f.cleanUpCalledOnce) return;
  // One engine at the last retry is enough. decide passes its adjusted copy, so a count that
  // ResetRetryCount is about to clear is already 0 here.
  const bool overLast = f.engineOneRetryCount >= kLastRetry || f.engineTwoRetryCount >= kLastRetry;
  auto doneOrGiveUp = [&](const char* done, const char* giveUp) {
    if (f.filesEnumerationDone && !v.anyFlag()) d.cleanUp = {done, false, false, false, false};
    else if (overLast) d.cleanUp = {giveUp, true, false, false, false};
    else return;
    d.steps.push_back(Step::CleanUp);
  };
  if (v.online() && (f.accountType == 1 || f.accountType == 2)) {
    doneOrGiveUp(" ProcessFinishedOfEngine : CleanUp Called 1",
                 "CleanUpSection Normal 8 when one or both engines has exceeded count");
  } else if (v.online() && f.accountType == 0 && !f.continuous) {
    doneOrGiveUp(" ProcessFinishedOfEngine : CleanUp Called 2",
                 "CleanUpSection Normal 9 when one or both engines has exceeded count");
  } else if (f.localBackup || (f.accountType == 0 && f.continuous)) {
    // Neither the lists nor the counts are looked at in this case: idle engines are reason enough.
    d.cleanUp = {" ProcessFinishedOfEngine : CleanUp Called 3", false, false, false, false};
    d.steps.push_back(Step::CleanUp);
  }
}

}  // namespace

// The count is the number of the retry about to start: 1 to 6 wait 10 seconds, 7 to 19 wait 120,
// and from 20 on the wait is 10 seconds again.
std::chrono::seconds retryWait(std::int64_t count) {
  return (count >= 7 && count <= 19) ? std::chrono::seconds(120) : std::chrono::seconds(10);
}

bool finalStatusDue(const Facts& f) {
  const View v{f};
  // The step is due once per job, and not before the writer has finished, as more lists could
  // still appear.
  if (f.finalStatusDone || !f.filesEnumerationDone) return false;
  if (f.cancelled || f.unauthorized || f.cutOff || f.underMaintenance) return false;
  if (f.engineOneRetryCount > kFinalStatusLimit || f.engineTwoRetryCount > kFinalStatusLimit) return false;
  // An engine waiting for its retry still has files to move.
  if (f.engineOneRetryFlag || f.engineTwoRetryFlag) return false;
  if (!v.bothIdle() || f.otherOperationRunning) return false;
  // A list of the current pass still waits for an engine.
  const std::int64_t written = f.smallPassBegun ? f.smallListsWritten : f.listsWritten;
  // The pass in progress supplies all three values. With 4 lists handed out and 6 written, list 5
  // still waits if its file exists, and the step is held back.
  const std::int64_t next = (f.smallPassBegun ? f.smallListHandedOut : f.listHandedOut) + 1;
  const bool nextExists = f.smallPassBegun ? f.nextSmallListExists : f.nextListExists;
  return !(nextExists && next < written);
}

// Each early return leaves the rest to a later call with new facts, so the order of the blocks is
// part of the rule. A block without a return adds its steps and lets the following tests add
// theirs.
Decision decide(const Facts& f) {
  const View v{f};
  Decision d;
  // After a give-up, late notices must not start a retry or a second end.
  if (f.givenUp) {
    d.steps = {Step::IgnoreAfterGiveUp};
    return d;
  }
  if (f.encryptionFailed && !f.encryptionEndDone) {
    d.steps = {Step::EncryptionEnd};
    return d;
  }
  // What the error file says has to be known before the tests below, so nothing else is decided
  // yet. The caller must ask again with errorFileRead set, or it gets this same step back.
  if (!f.errorFileRead && !(f.cancelled && f.underMaintenance && f.cutOff)) {
    d.steps = {Step::ReadErrorFile};
    return d;
  }

  // A stop: a running engine is stopped (its own notice carries on); with
  // none running the job is cleaned up.
  if (v.stopReason()) {
    // The local records are flushed before an engine is stopped or the lists are removed.
    if (f.localBackup && f.dedupAccount) d.steps.push_back(Step::FlushLocalRecords);
    if (f.engineTwoRunning) return d.steps.push_back(Step::StopEngineTwo), d;
    if (f.engineOneRunning) return d.steps.push_back(Step::StopEngineOne), d;
    // There is no return here: with both engines idle, a cancelled job goes on to the final check,
    // which can add the job's end after these steps.
    d.steps.push_back(Step::CleanUpSection);
    d.steps.push_back(Step::PauseThenRemoveLists);
  }
  if (f.cutOff) {
    d.steps.push_back(Step::StopTransfers);
    if (f.localBackup && f.dedupAccount) d.steps.push_back(Step::FlushLocalRecords);
    if (f.engineTwoRunning) return d.steps.push_back(Step::StopEngineTwo), d;
    if (f.engineOneRunning) return d.steps.push_back(Step::StopEngineOne), d;
    d.steps.push_back(Step::PauseThenRemoveLists);
  }

  // A retry of this engine on its list; never once the job is stopping.
  if (v.ownFlag() && v.ownCount() <= kRetryLimit && !f.quotaExceeded && !v.stopReason() && !f.cutOff) {
    RetryPlan& r = d.retry;
    r.countBefore = v.ownCount();
    // With a count of 0 before, this is retry 1: the tunnel is kept and the wait is 10 seconds. If
    // the other engine stands at 12, its count is to be lowered. From retry 2 on the tunnel is
    // left if one is in use, and the other count is no longer touched.
    r.count = r.countBefore + 1;
    r.leaveTunnel = r.countBefore > 0 && f.useTunnel;
    r.lowerOtherToFive = r.count == 1 && v.otherCount() >= 10;
    r.wait = retryWait(r.count);
    d.steps.push_back(Step::Retry);
    return d;
  }
  // True from here on means that the flag is set but the retry was refused above, so this engine
  // is given no further normal list.
  const bool retryPending = v.ownFlag();

  if (finalCheckDue(f)) {
    finalCheck(f, d);
    return d;
  }

  // The writer is still at work and no written list waits.
  const bool listWaiting = f.listHandedOut + 1 < f.listsWritten &&
                           (f.smallListHandedOut + 1 < f.smallListsWritten || f.smallListsWritten == 0);
  if (!listWaiting && !f.filesEnumerationDone) {
    d.steps.push_back(Step::WaitForWriter);
    return d;
  }

  // The steps are not carried out yet, so the later checks work on a copy that shows the counters
  // as they will stand afterwards.
  Facts now = f;
  if (!v.ownMarker()) {
    d.steps.push_back(Step::ResetRetryCount);
    (f.engineTwo ? now.engineTwoRetryCount : now.engineOneRetryCount) = 0;
  }
  if (!retryPending) {
    d.steps.push_back(Step::ContinueWithNextList);
    // A list is there to hand over, so this engine goes on working and its next end brings the
    // next decision.
    if (f.nextListExists && f.listHandedOut + 1 <= f.listsWritten) return d;
    // The continuation raised the counter without handing a list over.
    now.listHandedOut = f.listHandedOut + 1;
    now.nextListExists = false;
    // With 3 lists written and 2 handed out but no file for the third, the raised counter now
    // reads 3. The normal lists count as used up, and the job's end can be examined.
    if (!f.smallPassDue) {
      // When that used the lists up, the job's end is examined now: no
      // later notice may come.
      if (finalCheckDue(now)) finalCheck(now, d);
      else afterNormal(now, d);
      return d;
    }
  }
  if (f.smallPassDue) {
    // The pass is begun once; later ends within it go straight to the next small list.
    if (!f.smallPassBegun) d.steps.push_back(Step::BeginSmallPass);
    d.steps.push_back(Step::ContinueWithNextSmallList);
    if (f.nextSmallListExists && f.smallListHandedOut + 1 <= f.smallListsWritten) return d;
    d.steps.push_back(Step::CheckSmallPassEnd);
    afterNormal(now, d);
    return d;
  }
  // Only an engine whose retry was refused, with no small pass due, gets this far.
  cleanUpChecks(now, d);
  afterNormal(now, d);
  return d;
}

// An empty decision means that the pass has not ended yet: an engine runs or awaits its retry, the
// writer is at work, another operation runs or a list still waits. Nothing is changed, so the
// caller can ask again with fresh facts.
Decision smallPassEnd(const Facts& f) {
  const View v{f};
  Decision d;
  if (f.givenUp || !f.filesEnumerationDone || !v.bothIdle() || v.anyFlag() || f.otherOperationRunning) return d;
  // Lists of both passes are looked at, because a normal list left over keeps the job open just as
  // a small one does.
  const bool normalWaiting = f.nextListExists && f.listHandedOut + 1 < f.listsWritten;
  const bool smallWaiting = f.nextSmallListExists && f.smallListHandedOut + 1 < f.smallListsWritten;
  if (normalWaiting || smallWaiting) return d;
  Facts done = f;
  done.smallPassDue = false;
  d.end = jobEnd(done);
  // The status step can be due even when no end is chosen, so the two are tested separately, with
  // the status first.
  if (finalStatusDue(f)) d.steps.push_back(Step::FinalStatus);
  if (d.end != End::None) d.steps.push_back(Step::EndJob);
  return d;
}

// The first reason that holds gives the text, so a cancelled job over its quota reads as
// cancelled. Within the cancel texts a restore is tested before a continuous backup.
std::string cleanUpStatus(const CleanUpFacts& f) {
  if (f.cancelled)
    return f.restore      ? " The scheduled restore has been cancelled."
           : f.continuous ? " The continuous backup has been cancelled."
                          : " The scheduled backup has been cancelled.";
  if (f.underMaintenance)
    return f.restore ? "Restore operation stopped. Reason: Account is under maintenance"
                     : "Backup operation stopped. Reason: Account is under maintenance";
  if (f.encryptionFailed) return "encryption verification failed";
  if (f.restoreLocationMissing) return "Unable to perform the Restore operation, Reason: Restore location does not exist.";
  if (f.quotaExceeded) return kQuotaExceededStatus;
  if (f.connectionFailed)
    return f.restore ? "Unable to continue restore operation. Reason: Connection to the server failed. Try later."
                     : "Unable to continue backup operation. Reason: Connection to the server failed. Try later.";
  // An empty text tells the caller that none of these reasons applies.
  return {};
}

}  // namespace tarsel::direct_runner_end
