// DirectRunnerCompletion: what follows each end of one of the direct runner's
// two engines (the pure decision is direct_runner_end::decide), the retries,
// the hand-over of the next list, the final status step, the job's ends and
// the quota texts.
//
// The engines' end notices are taken onto the runner's queue, so the notices
// of the two engines never overlap; every wait (the retry waits, the 5 s waits
// for the list writer, the 2 s pause of a stop) is a delayed task of that
// queue on the runner's Clock, not a sleeping thread.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "daemon/local_database/LocalBackupRecords.h"
#include "daemon/managers/TarselRsyncBackupManager.h"
#include "daemon/schedule_logs/scheduler/OperationResultRule.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/direct_runner/DirectRunnerCompletion.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/users/AccountFiles.h"

namespace tarsel {

namespace dre = direct_runner_end;

namespace {

MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }

// Shared by the give-up clean-up and the failed-connection end, so the failure record carries the
// same wording as the session log when a backup's tries run out.
const char* kConnectionFailedText =
    "Unable to continue backup operation. Reason: Connection to the server failed. Try later.";
// Both quota writers send this text alone as the notification report. The hard-limit writer puts a
// "One or more files could not be transferred" lead-in before it in the logs.
const char* kQuotaText =
    "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.";

// The job's summary: the session file with the extension "summary".
std::string summaryPathOf(const std::string& sessionFile) {
  const auto dot = sessionFile.rfind('.');
  const auto slash = sessionFile.rfind('/');
  // A dot counts as the start of an extension only after the last slash, so a dotted folder name
  // is not cut. "/logs/a.txt" becomes "/logs/a.summary", while "/logs.d/a" has no extension and
  // becomes "/logs.d/a.summary".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExtension ? sessionFile.substr(0, dot) : sessionFile) + ".summary";
}

// Local time on a 12-hour clock with seconds: in the C locale 14:05:09 gives "02:05:09 PM". The
// cut-off end puts this text in its logs and its report. localtime_r fills the caller's own tm, so
// no static buffer is shared between threads.
std::string timeOfDayText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%I:%M:%S %p", &tm);
  return buf;
}

}  // namespace

// Builds the path of one numbered list; the two passes use separate path templates and separate
// counters. The result is empty when the account is not a single path component, since the name is
// put into the path. Each caller here takes an empty path as "no such list".
std::string DirectRunnerCompletion::listFilePath(bool small, std::int64_t number) const {
  const std::string account = r_.services_.job->tarselUserName();
  if (!isSinglePathComponent(account)) return std::string();
  return standardizePath(fillPlaceholders(
      MVLocalizedString(small ? "ScheduleBackupProgressFilePath_ForLessThan3MB" : "ScheduleBackupProgressFilePath"),
      {account, std::to_string(number)}));
}

// ----- The lists -----

bool DirectRunnerCompletion::containsFileInSyncList(const std::string& path) const {
  // The look-up runs under the runner's lock because the set belongs to the shared job state.
  MutexLock lock(r_.mu_);
  return r_.state_.mTotalSyncFileList.count(path) > 0;
}

// Each engine has its own set of paths for the list it is working on. An engine number other than
// 1 or 2 answers false.
bool DirectRunnerCompletion::containsFileInBackupFileLists(const std::string& path, int engine) const {
  MutexLock lock(r_.mu_);
  if (engine == 1) return r_.state_.mEngineOneBackupFileList.count(path) > 0;
  if (engine == 2) return r_.state_.mEngineTwoBackupFileList.count(path) > 0;
  return false;
}

// Only asks whether another list is waiting: unlike continueWith it leaves the hand-out counter
// alone, so it can be called repeatedly without skipping a list. An engine that is not one of the
// runner's two answers false.
bool DirectRunnerCompletion::IsContinueBackupOrRestoreForEngineRequire(TarselProcessLib& engine) const {
  if (&engine != r_.mEngineOne() && &engine != r_.mEngineTwo()) return false;
  bool small = false;
  std::int64_t next = 0, written = 0;
  {
    // The pass in progress decides which pair of counters is read. All three values are copied
    // under one lock so that they belong together, and the disk is looked at only after the lock
    // is released.
    MutexLock lock(r_.mu_);
    small = r_.state_.isLessThan3MBBackupStartedSchB;
    next = (small ? r_.state_.mBackupsetCountOnTheFly_LessThan3MB : r_.state_.mBackupsetCountOnTheFly) + 1;
    written = small ? r_.state_.mBackupsetFileCount_LessThan3MB : r_.state_.mBackupsetFileCount;
  }
  const std::string path = listFilePath(small, next);
  return !path.empty() && next < written && ::access(path.c_str(), F_OK) == 0;
}

bool DirectRunnerCompletion::continueBackupOrRestoreForEngine(TarselProcessLib& engine) { return continueWith(engine, false); }

bool DirectRunnerCompletion::continueBackupOrRestoreForEngine_ForLessThan3MB(TarselProcessLib& engine) {
  return continueWith(engine, true);
}

// Hands the next numbered list of the chosen pass to an engine. Both engines draw from the same
// counter, so a list number goes to one engine only. True means the engine was restarted and the
// caller must take no further end step for it.
bool DirectRunnerCompletion::continueWith(TarselProcessLib& engine, bool small) {
  std::int64_t number = 0, written = 0;
  {
    MutexLock lock(r_.mu_);
    std::int64_t& counter = small ? r_.state_.mBackupsetCountOnTheFly_LessThan3MB : r_.state_.mBackupsetCountOnTheFly;
    number = ++counter;  // moves on also when no list is handed over: that number is not offered again
    written = small ? r_.state_.mBackupsetFileCount_LessThan3MB : r_.state_.mBackupsetFileCount;
  }
  const std::string path = listFilePath(small, number);
  logger().logScheduleTrace("continueBackupOrRestoreForEngine:" + path, true);
  const int n = (&engine == r_.mEngineOne()) ? 1 : (&engine == r_.mEngineTwo()) ? 2 : 0;
  // With 3 lists written and 2 handed out, the number becomes 3 and list 3 goes out. The next call
  // makes it 4, which is above 3, and returns false. The file must also exist, so a count alone
  // does not start an engine.
  if (path.empty() || n == 0 || number > written || ::access(path.c_str(), F_OK) != 0) return false;
  {
    // The engine's path sets describe the list it is working on, so they are emptied before the
    // new list starts. This comes after the checks above: a refused hand-over leaves the sets of
    // the previous list as they were. The lock is taken afresh because the disk check ran without
    // it.
    MutexLock lock(r_.mu_);
    (n == 1 ? r_.state_.mEngineOneBackupFileList : r_.state_.mEngineTwoBackupFileList).clear();
    (n == 1 ? r_.state_.mfilesToBeSkippedForEngineOne : r_.state_.mfilesToBeSkippedForEngineTwo).clear();
  }
  startEngineOnList(engine, path);
  return true;
}

// Serves both ways of starting an engine again: continueWith passes the path of a numbered list,
// and retryEngine passes an empty path to run the same list once more.
void DirectRunnerCompletion::startEngineOnList(TarselProcessLib& engine, const std::string& listPath) {
  const int n = r_.engineNumber(engine);
  if (!listPath.empty()) {
    // The hand-over moves the numbered list into the engine's list file.
    const DirectRunnerState s = r_.state();
    // The state is a copy, so the file work below runs without holding the runner's lock. The
    // folder that comes back is then stored by a separate update.
    if (s.isRestore && !s.mIsVexloUser) {
      // An rsync-module restore's restart reads its folder from here; a
      // storage-service restore's list hands its base folder over as any list.
      const std::string base = r_.setRestoreSourceFileContents(listPath, n);
      r_.updateState([&](DirectRunnerState& st) { st.mLoadSharerParentPathFolder = base; });
    } else {
      r_.setSourceFileContents(listPath, n);
    }
  }
  // The restart runs what the engine's list file holds (a retry leaves it as it is).
  r_.processLoadSharingForEngine(n);
}

// Takes back the marks of a retry once the engine has reported. The marker always goes. The retry
// flag stays while the retry is still marked as in progress, that is, until retryEngine has run; a
// report after the restart therefore clears both.
void DirectRunnerCompletion::engineReported(int engine) {
  MutexLock lock(r_.mu_);
  DirectRunnerState& s = r_.state_;
  (engine == 1 ? s.engineOneRetryMarker : s.engineTwoRetryMarker) = false;
  if (!(engine == 1 ? s.mEngineOneRetryInProgress : s.mEngineTwoRetryInProgress))
    (engine == 1 ? s.mEngineOneRetryFlag : s.mEngineTwoRetryFlag) = false;
}

// ----- The end notice -----

dre::Facts DirectRunnerCompletion::endFactsOf(int n, bool errorFileRead) const {
  // Gathers everything the pure decision needs, so that decide itself touches no lock, engine or
  // file. The result is a snapshot: a caller that has changed the state or waited must gather it
  // again.
  TarselProcessLib* one = r_.mEngineOne();
  TarselProcessLib* two = r_.mEngineTwo();
  dre::Facts f;
  const std::string account = r_.services_.job->tarselUserName();
  // -1 stands for "no account known", which keeps the de-duplication fact below false.
  const std::int32_t type = account.empty() ? -1 : r_.services_.job->typeOfUser(account);
  {
    // All state fields are read under one lock, so the decision does not mix values from before
    // and after another thread's update. The engines and the disk are asked after the lock is
    // released.
    MutexLock lock(r_.mu_);
    DirectRunnerState& s = r_.state_;
    f.engineTwo = n == 2;
    f.givenUp = s.cleanUpSectionCalledAsRetryCountExceeded;
    f.encryptionFailed = s.mISEncFailedCount != 0;
    f.encryptionEndDone = s.encFailCalledOnce;
    f.errorFileRead = errorFileRead;
    f.cancelled = s.mIsBackupCancel;
    f.underMaintenance = s.mAccountUnderMaintananceErrFlag;
    f.quotaExceeded = s.mVexloQuotaExceeded;
    f.destinationNotFound = s.mDestinationNotFound;
    f.unauthorized = s.mIsUnauthorizedUser;
    f.cutOff = s.mIsCutoffBackup;
    f.firstTimeCancel = s.firstTimeCancel;
    f.firstTimeCutOff = s.firstTimeCutOFF;
    f.restore = s.isRestore;
    f.localBackup = s.mIsLocalBackup;
    f.continuous = s.mISCDPBackupRunning;
    f.accountType = type;
    f.dedupAccount = type == 1 || type == 2;
    f.engineOneRetryFlag = s.mEngineOneRetryFlag;
    f.engineTwoRetryFlag = s.mEngineTwoRetryFlag;
    f.engineOneRetryCount = s.mRetryCountEngine1;
    f.engineTwoRetryCount = s.mRetryCountEngine2;
    f.engineOneRetryMarker = s.engineOneRetryMarker;
    f.engineTwoRetryMarker = s.engineTwoRetryMarker;
    f.useTunnel = s.mIsUseSSL;
    f.backupRunning = s.mIsBackupRunning;
    f.filesEnumerationDone = s.mFilesEnumerationDone;
    f.listsWritten = s.mBackupsetFileCount;
    f.listHandedOut = s.mBackupsetCountOnTheFly;
    f.smallListsWritten = s.mBackupsetFileCount_LessThan3MB;
    f.smallListHandedOut = s.mBackupsetCountOnTheFly_LessThan3MB;
    f.smallPassDue = s.shouldStartBackupForLessThan3MBSchB;
    f.smallPassBegun = s.isLessThan3MBBackupStartedSchB;
    f.finalStatusDone = s.mLogOnce;
    f.cleanUpCalledOnce = s.isCleanUpCalledOnce;
  }
  // An engine that does not exist counts as not running, so a job with one engine needs no special
  // case in the decision.
  f.engineOneRunning = one && one->isRunning();
  f.engineTwoRunning = two && two->isRunning();
  TarselProcessLib* other = n == 1 ? two : one;
  f.otherOperationRunning = other && other->IsOperationIsRunning();
  const auto exists = [](const std::string& p) { return !p.empty() && ::access(p.c_str(), F_OK) == 0; };
  // The counter holds the last number handed out, so the next list is one above it: with 2 handed
  // out, list 3 is looked for. An empty path counts as a missing file.
  f.nextListExists = exists(listFilePath(false, f.listHandedOut + 1));
  f.nextSmallListExists = exists(listFilePath(true, f.smallListHandedOut + 1));
  return f;
}

// Turns one engine's end into steps. The decision is asked for in rounds: a first answer may be to
// read the engine's error file, after which the facts are gathered again and a second answer is
// asked for. It is also called without a fresh end, by the wait for the list writer and by the
// explicit retry.
void DirectRunnerCompletion::engineEnded(TarselProcessLib& engine) {
  if (r_.closing_) return;
  const int n = r_.engineNumber(engine);
  bool errorFileRead = false;
  bool traced = false;
  for (;;) {
    // Gathered anew in each round, so that whatever reading the error file changed in the state
    // takes part in the next decision.
    const dre::Facts f = endFactsOf(n, errorFileRead);
    const dre::Decision d = dre::decide(f);
    if (d.steps.empty()) return;
    // Once the job was given up, a late notice of either engine must not start a second end or
    // another retry.
    if (d.steps.front() == dre::Step::IgnoreAfterGiveUp) {
      logger().logInteractiveTrace(
          "cleanUpSectionCalledAsRetryCountExceeded is set to YES So returning from processFinishedOfEngine", true);
      return;
    }
    // Written once per notice, although the loop may pass here again after the error file is read.
    if (!traced) {
      scheduleTrace(n == 1 ? "ProcessFinishedOfEngine :  1" : "ProcessFinishedOfEngine :  2");
      traced = true;
    }
    if (d.steps.front() == dre::Step::EncryptionEnd) {
      encryptionEnd();
      return;
    }
    if (d.steps.front() == dre::Step::ReadErrorFile) {
      // Both engines' enumeration checks are reset before the error file is read, whichever engine
      // ended.
      r_.updateState([](DirectRunnerState& s) { s.isEngine1EnumerationChecked = s.isEngine2EnumerationChecked = false; });
      scheduleTrace("ProcessFinishedOfEngine Flags");
      // The bool facts appear as 0 or 1 in this line, since std::to_string takes them as integers.
      scheduleTrace("mEngineOne isRunning:" + std::to_string(f.engineOneRunning) +
            " | Engine two Status:" + std::to_string(f.engineTwoRunning) +
            " | mBackupsetCountOnTheFly : (" + std::to_string(f.listHandedOut) + ") | mBackupsetFileCount : (" +
            std::to_string(f.listsWritten) + ") | mIsBackupCancel : (" + std::to_string(f.cancelled) +
            ") | mEngineOneRetryFlag : (" + std::to_string(f.engineOneRetryFlag) + ") | mRetryCountEngine1 : (" +
            std::to_string(f.engineOneRetryCount) + ") | mEngineTwoRetryFlag : (" +
            std::to_string(f.engineTwoRetryFlag) + ") | mRetryCountEngine2 : (" +
            std::to_string(f.engineTwoRetryCount) + ") | mIsBackupRunning : (" + std::to_string(f.backupRunning) +
            ") | mIsCutoffBackup : (" + std::to_string(f.cutOff) + ") | mFilesEnumerationDone : (" +
            std::to_string(f.filesEnumerationDone) + ")");
      r_.parseErrorFileforEngine(n, engine.terminationStatus());
      // Tells the next round that the file was read, so the decision can move on to the real end
      // steps instead of asking for the same reading again.
      errorFileRead = true;
      continue;
    }
    if (f.cancelled || f.underMaintenance || f.quotaExceeded || f.destinationNotFound || f.unauthorized)
      scheduleTrace("ProcessFinishedOfEngine : IsBackupCancel");
    runEndSteps(engine, d, 0);
    return;
  }
}

// Carries out the decided steps in order, beginning at `from`. A step that breaks lets the next
// one run. A step that returns ends the chain, because the engine was started or stopped, the job
// ended, or a delayed task takes over. The order comes from the decision and must not be changed
// here.
void DirectRunnerCompletion::runEndSteps(TarselProcessLib& engine, const direct_runner_end::Decision& d, std::size_t from) {
  using S = dre::Step;
  const int n = r_.engineNumber(engine);
  bool normalTraced = false;
  // Several steps belong to the normal path; the trace line is written by whichever of them runs
  // first and then not again in this call.
  auto normal = [&] {
    if (!normalTraced) scheduleTrace("ProcessFinishedOfEngine : Entered normal condition (No retry)");
    normalTraced = true;
  };
  for (std::size_t i = from; i < d.steps.size(); ++i) {
    // Looked at before each step, since the runner may begin to close while an earlier step is at
    // work.
    if (r_.closing_) return;
    switch (d.steps[i]) {
      case S::IgnoreAfterGiveUp:
      case S::EncryptionEnd:
      case S::ReadErrorFile:
        return;  // taken before the steps run
      case S::FlushLocalRecords:
        // A de-duplicating account's local backup: its local-database records.
        if (r_.services_.localRecords) r_.services_.localRecords->insertRecordinLocalDB(std::nullopt, n, true);
        daemonTrace("ProcessFinishedOfEngine: local records of engine " + std::to_string(n) + " flushed");
        break;
      case S::StopEngineTwo:
        // Stopping an engine is the last thing done for this notice: steps after it in the plan
        // are not run.
        if (auto* two = r_.mEngineTwo()) two->stopProcess();
        return;
      case S::StopEngineOne:
        if (auto* one = r_.mEngineOne()) one->stopProcess();
        return;
      case S::CleanUpSection:
        // Set before the clean-up is called, so that any facts gathered from then on already show
        // it. The encryption end also reads it and then leaves its text out of the session file.
        r_.updateState([](DirectRunnerState& s) { s.isCleanUpCalledOnce = true; });
        if (auto c = r_.controls()) c->cleanUpSection();
        else daemonTrace("ProcessFinishedOfEngine: the clean-up is skipped: no job controls in this program");
        break;
      case S::StopTransfers:
        scheduleTrace("ProcessFinishedOfEngine : Cutoff occurred");
        break;
      case S::PauseThenRemoveLists:
        // The plan and the index are copied into the task because the caller's decision is gone
        // when it runs. The engine is held by reference and must outlive the wait. After the pause
        // the chain goes on with the step after this one: a pause at index 2 resumes at index 3.
        r_.onQueue(std::chrono::seconds(2), [this, &engine, d, i] {
          if (r_.closing_) return;
          r_.deleteProcessFileList();
          runEndSteps(engine, d, i + 1);
        });
        return;
      case S::Retry:
        carryOutRetry(engine, d.retry);
        return;
      case S::WaitForWriter:
        scheduleTrace("ProcessFinishedOfEngine :calling processFinishedOfEngine after 5 secs, enum in progress");
        // The whole notice is handled again after the wait, not just the remaining steps. The new
        // call starts with the error file unread and with fresh facts, so it sees lists written in
        // the meantime.
        r_.onQueue(std::chrono::seconds(5), [this, &engine] { engineEnded(engine); });
        return;
      case S::ResetRetryCount:
        normal();
        // A normal end wipes the engine's earlier tries, so its next failure counts from the
        // beginning. The other engine's count is not touched.
        r_.updateState([&](DirectRunnerState& s) { (n == 1 ? s.mRetryCountEngine1 : s.mRetryCountEngine2) = 0; });
        break;
      case S::ContinueWithNextList:
        normal();
        // When a list was handed over the engine is running again, and its next end brings the
        // next decision. When none was, the chain goes on, for example to the small-file pass.
        if (continueBackupOrRestoreForEngine(engine)) {
          scheduleTrace("ProcessFinishedOfEngine : processLoadSharingForEngine");
          return;
        }
        break;
      case S::BeginSmallPass:
        normal();
        // For accounts of type 0 the finished engine's local records are written out before the
        // small-file pass begins. For a restore the call does nothing.
        if (r_.services_.job->typeOfUser(r_.services_.job->tarselUserName()) == 0) flushAndNotify(n);
        // From here on IsContinueBackupOrRestoreForEngineRequire looks at the small-file counters
        // instead of the normal ones.
        r_.updateState([](DirectRunnerState& s) { s.isLessThan3MBBackupStartedSchB = true; });
        break;
      case S::ContinueWithNextSmallList:
        normal();
        if (continueBackupOrRestoreForEngine_ForLessThan3MB(engine)) {
          scheduleTrace("ProcessFinishedOfEngine : processLoadSharingForEngine, LessThan3MB");
          return;
        }
        break;
      case S::CheckSmallPassEnd:
        // No list of the small-file pass is left for this engine: the last
        // Wi-Fi batch closes, and the job ends once the other engine, the
        // other pass and the batches on their way are done too.
        r_.finishSmallFilePass(engine);
        break;
      case S::FinalStatus:
        OperationSUcessFailure(engine);
        break;
      case S::CleanUp:
        carryOutCleanUp(d.cleanUp);
        break;
      case S::EndJob:
        endJob(d.end, engine);
        return;
      // Sends an engine through a retry although no new end came from it: its retry flag is raised
      // and its end is handled as if it had just been reported. That nested call makes its own
      // decision, so the present chain stops here.
      case S::ExplicitRetry: {
        scheduleTrace(d.explicitRetryEngineTwo ? "Call explicitly retry of engine 2" : "Call explicitly retry of engine 1");
        r_.updateState([&](DirectRunnerState& s) {
          (d.explicitRetryEngineTwo ? s.mEngineTwoRetryFlag : s.mEngineOneRetryFlag) = true;
        });
        TarselProcessLib* e = d.explicitRetryEngineTwo ? r_.mEngineTwo() : r_.mEngineOne();
        if (e) engineEnded(*e);
        return;
      }
      case S::TraceEnd:
        scheduleTrace("End of processFinishedOfEngine TarselDaemonController");
        return;
    }
  }
}

// ----- The small-file pass's end -----

void DirectRunnerCompletion::startSmallPassEndCheck(TarselProcessLib& engine) {
  // A timer id other than 0 means the check is already running, so a second engine reaching this
  // point does not add another timer. Without a runner queue there is nothing to run the check on.
  DispatchQueue* queue = r_.runnerQueue();
  if (!queue || r_.state().scheduleCleanupTimer != 0) return;
  scheduleTrace("ProcessFinishedOfEngine : checkForOperationFinish start");
  // The check repeats every 3 seconds until stopSmallPassEndCheck ends it. The engine is held by
  // reference for as long as the timer lives, so the timer must be gone before the engine is.
  const auto id = queue->runLoop().scheduleTimer(std::chrono::seconds(3), true,
                                                 [this, &engine] { checkSmallPassEnd(engine); }, &r_);
  r_.updateState([&](DirectRunnerState& s) { s.scheduleCleanupTimer = id; });
}

void DirectRunnerCompletion::stopSmallPassEndCheck() {
  std::uint64_t id = 0;
  // Taking the id and setting it to 0 happen in one update. A second call then finds 0 and does
  // nothing, which lets each end of the job call this without asking whether a check was running.
  r_.updateState([&](DirectRunnerState& s) { std::swap(id, s.scheduleCleanupTimer); });
  DispatchQueue* queue = r_.runnerQueue();
  if (id != 0 && queue) queue->runLoop().invalidateTimer(id);
}

void DirectRunnerCompletion::checkSmallPassEnd(TarselProcessLib& engine) {
  if (r_.closing_) return;
  // A job that ended otherwise (a cancel, a stop) needs no more checks.
  if (!r_.state().mIsBackupRunning) {
    stopSmallPassEndCheck();
    return;
  }
  // Batches still on their way keep the job open; the timer simply asks again on its next turn.
  if (r_.wifiBatchesPending()) return;
  // Passed as already read: this check follows no new engine end, so there is no error file to
  // take in first.
  const dre::Decision d = dre::smallPassEnd(endFactsOf(r_.engineNumber(engine), true));
  if (d.steps.empty()) return;
  // The timer is stopped before the steps run. Otherwise a later tick could find the same facts
  // and start the job's end a second time.
  stopSmallPassEndCheck();
  r_.endWifiSmallFilePass();
  scheduleTrace("checkForOperationFinish : both passes done");
  runEndSteps(engine, d, 0);
}

// ----- Retries -----

void DirectRunnerCompletion::carryOutRetry(TarselProcessLib& engine, const direct_runner_end::RetryPlan& plan) {
  // Prepares a retry and returns at once; the restart itself happens in retryEngine after the
  // planned wait. The counts, the wait and the leaving of the tunnel were all settled by the
  // decision and are only carried out here.
  const int n = r_.engineNumber(engine);
  const std::string word = std::to_string(n);
  scheduleTrace("ProcessFinishedOfEngine : Engine " + word + " retry count " + std::to_string(plan.countBefore));
  // The cut-off may come while no engine moves a file: the same check as the
  // progress's (the first cut-off after the job's start), which stops the
  // job as a cut-off; the retry goes on regardless.
  if (r_.checkCutOff()) scheduleTrace("Cut-off time reached while engine " + word + " waits for its retry");
  {
    MutexLock lock(r_.mu_);
    (n == 1 ? r_.state_.mRetryCountEngine1 : r_.state_.mRetryCountEngine2) = plan.count;
    // The other engine's count is put at 5 in the same locked step, so no notice sees one count
    // changed without the other. If engine 1 retries with count 3, engine 1 holds 3 and engine 2
    // holds 5 afterwards.
    if (plan.lowerOtherToFive) (n == 1 ? r_.state_.mRetryCountEngine2 : r_.state_.mRetryCountEngine1) = 5;
  }
  if (plan.leaveTunnel) {
    // From the second try on, a run through the tunnel goes without it: the
    // other engine restarts too, and later jobs start without it.
    if (auto c = r_.controls()) c->cleanExecutables();
    r_.clock_.sleepFor(std::chrono::seconds(3));
    TarselProcessLib* other = n == 1 ? r_.mEngineTwo() : r_.mEngineOne();
    // When engine 2 retries, the other one is engine 1 and may be stopped in any case. When engine
    // 1 retries, engine 2 is stopped only if this job uses it.
    const bool stopOther = n == 2 || r_.state().shouldStartEngineTwo;
    if (other && stopOther && other->isRunning()) other->stopProcess();
    // The stopped engine gets its retry flag too, since its end was caused here and it has to
    // restart without the tunnel. The tunnel flag goes off in the same update, so both restarts
    // see it.
    r_.updateState([&](DirectRunnerState& s) {
      (n == 1 ? s.mEngineTwoRetryFlag : s.mEngineOneRetryFlag) = true;
      s.mIsUseSSL = false;
    });
    TunnelPreference::storeSSLEnabled(false);
  }
  scheduleTrace("Retrying Engine " + word + " with retyTime " + std::to_string(plan.wait.count()));
  SendRetryMessageToTarsel();
  // The runner may have begun to close during the wait, so that is asked again when the task runs,
  // not when it is queued.
  r_.onQueue(plan.wait, [this, &engine] {
    if (!r_.closing_) retryEngine(engine);
  });
}

// The second half of a retry, run when the wait is over. It first makes sure the job still wants
// the engine, because the ends of the job do not take the waiting task back from the queue.
void DirectRunnerCompletion::retryEngine(TarselProcessLib& engine) {
  const int n = r_.engineNumber(engine);
  DirectRunnerState s;
  {
    // The in-progress mark goes off before the check for an ended job, so it is cleared on both
    // ways out. The state is copied under the same lock after the marker is set, and the lines
    // below work on that copy.
    MutexLock lock(r_.mu_);
    (n == 1 ? r_.state_.mEngineOneRetryInProgress : r_.state_.mEngineTwoRetryInProgress) = false;
    // The job ended while this engine waited for its retry (the other
    // engine's end, a cancel, the give-up): nothing more starts.
    if (!r_.state_.mIsBackupRunning || r_.state_.cleanUpSectionCalledAsRetryCountExceeded) return;
    (n == 1 ? r_.state_.engineOneRetryMarker : r_.state_.engineTwoRetryMarker) = true;
    s = r_.state_;
  }
  if (!s.mIsProgressClosedFlag) {
    // Engine 1 announces its first try only, in both logs. Engine 2 writes to the daemon's log on
    // each try but to the session file only on its first, so the user's log is not filled with
    // repeats.
    if (n == 1 && s.mEngineOneRetryFlag && s.mRetryCountEngine1 == 1) {
      sessionLogs("Retrying...", "Retrying...");
    } else if (n == 2) {
      logger().logDaemonSession("Retrying....", true);
      if (s.mRetryCountEngine2 == 1 && !s.mSessionFilePath.empty())
        logger().writeSessionLog("Retrying....", s.mSessionFilePath, true);
    }
  }
  // The empty path means no new list: the engine goes over the list it already had.
  startEngineOnList(engine, std::string());
  if (n == 2) OperationSUcessFailure(engine);
}

void DirectRunnerCompletion::SendRetryMessageToTarsel() {
  // Continuous protection runs without a retry message to the monitors or clients.
  if (r_.state().mISCDPBackupRunning) return;
  toMonitorsProgress("Retry", false);
}

// Sends a progress state to the monitors, and also to the account's clients when they are due it.
// The message is built from a copy of the state, so the fields it carries must still be filled
// when this is called; the final status step depends on that.
void DirectRunnerCompletion::toMonitorsProgress(const std::string& progressState, bool success) {
  if (!r_.services_.messages) return;
  DirectRunnerState s = r_.state();
  const Value message = Value::makeDictionary({{"type", Value("Progress")},
                                               {"data", Value("")},
                                               {"operation", Value(s.ScheduleOpType)},
                                               {"State", Value(progressState)},
                                               {"UserName", Value(s.CurrentSchedulerUser)}});
  r_.services_.messages->toMonitors(message, 100, std::nullopt);
  bool clients = s.shouldSendScheduleProgress;
  // The final status also reaches the account's clients once the console's
  // signed-in profile is the job's.
  if (success && !clients && r_.services_.job->consoleIsSchedulerUser()) clients = true;
  if (clients) r_.services_.messages->toClientsOfAccount(message, 100, r_.services_.job->tarselUserName());
  // After the final status the clients' flag goes off, so later retry messages reach the monitors
  // alone unless the flag is raised again.
  if (success) r_.updateState([](DirectRunnerState& st) { st.shouldSendScheduleProgress = false; });
}

// ----- The final status step -----

void DirectRunnerCompletion::OperationSUcessFailure(TarselProcessLib& engine) {
  // Writes the job's final status once, whichever engine gets here first. Both the end steps and
  // engine 2's retry call it, so most of the work lies behind the checks below. An account over
  // its quota gets no status from here.
  const dre::Facts f = endFactsOf(r_.engineNumber(engine), true);
  DirectRunnerState s;
  if (r_.isQuotaExceededforUser(r_.services_.job->tarselUserName()) || !dre::finalStatusDue(f)) return;
  {
    MutexLock lock(r_.mu_);
    if (r_.state_.mLogOnce) return;  // a notice between the look and now
    // The test and the setting share one lock, so of two callers only one goes on. The copy taken
    // with it keeps the job's values for the rest of the step, even where the shared state is
    // changed further down.
    r_.state_.mLogOnce = true;
    s = r_.state_;
  }
  // The account's share of failed files that still counts as a success.
  std::int64_t failureThreshold = 5;
  const std::string profile = r_.services_.job->scheduleProfile();
  // The threshold is looked up in the settings file under the profile's home, in the account's own
  // dictionary. Each missing link on the way, be it the home, the file, the account's entry or the
  // value, leaves it at 5.
  if (const auto home = r_.services_.accounts ? r_.services_.accounts->homeOf(profile) : std::nullopt) {
    const auto settings =
        AccountFiles::readDictionary(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {*home}));
    const Value* mine = settings ? settings->get(r_.services_.job->tarselUserName()) : nullptr;
    if (const Value* v = mine && mine->isDictionary() ? mine->get("NotifyFaiulreValue") : nullptr)
      failureThreshold = v->asInteger(5);
  }
  // Held to 0, 1 or 2 because it indexes the text tables below, which have three entries each. For
  // a backup, 0 picks "Backup completed successfully.", 1 the text with the asterisk and 2 "Backup
  // failed."; a result of 3 would also be read as 2.
  const std::int32_t status =
      std::clamp(FindOperationStatus(s.isConnectionError, s.mFailureCount, s.mSuccessCount, failureThreshold), 0, 2);
  // A run of continuous protection skips this part, so it neither resets the pause file nor
  // announces a success. A restore goes through it in any case.
  if (s.isRestore || !s.mISCDPBackupRunning) {
    // The user's name becomes part of a path, so the file is written only when the name is a
    // single path component.
    if (isSinglePathComponent(s.CurrentSchedulerUser)) {
      const std::string pauseFile =
          standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {s.CurrentSchedulerUser})) +
          "/pause.txt";
      if (auto st = writeFileAtomically(pauseFile, "0", 0644); !st) daemonTrace("OperationSUcessFailure: " + st.message());
    }
    r_.updateState([](DirectRunnerState& st) { st.progressStarted = false; });
    toMonitorsProgress("Success", true);
  }
  // Continuous mode is switched off in the state and in the online log together, ahead of the
  // upload below.
  if (!s.isRestore && s.mUploadSessionLogCalledOnce) {
    r_.updateState([](DirectRunnerState& st) { st.mISCDPBackupRunning = false; });
    r_.services_.onlineLog->setIsCDP(false);
  }
  const char* restoreTexts[] = {"Restore completed successfully.", "Restore completed successfully*.",
                                "Restore failed."};
  const char* backupTexts[] = {"Backup completed successfully.", "Backup completed successfully*.", "Backup failed."};
  const std::string text = (s.isRestore ? restoreTexts : backupTexts)[status];
  if (r_.services_.scheduler) r_.services_.scheduler->uploadSessionLog(text);
  // Cleared last: toMonitorsProgress reads this name from the shared state, and an earlier
  // clearing would send the final message without a user.
  r_.updateState([](DirectRunnerState& st) { st.CurrentSchedulerUser.clear(); });
}

// ----- Steps of the ends -----

void DirectRunnerCompletion::sessionLogs(const std::string& daemonText, const std::string& fileText) {
  logger().logDaemonSession(daemonText, true);
  const std::string file = r_.state().mSessionFilePath;
  if (!file.empty()) logger().writeSessionLog(fileText, file, true);
}

void DirectRunnerCompletion::toSummary(const std::string& text) {
  const std::string file = r_.state().mSessionFilePath;
  if (!file.empty()) logger().writeSessionLog(text, summaryPathOf(file), true);
}

void DirectRunnerCompletion::setIdle() {
  // The idle state "0" is kept in memory and in the scheduler's state file. The file is written in
  // the name of its folder's owner, and a failed write is dropped so that it does not hold up the
  // job's end.
  r_.updateState([](DirectRunnerState& s) { s.mSchedulerState = "0"; });
  const std::string stateFile = r_.services_.job->schedulerStateFile();
  if (!stateFile.empty()) (void)UserStateFolder::writeAsFolderOwner(stateFile, "0");
}

// Can be called more than once in the same end, since an engine that no longer runs is left alone.
// Engine 2 is stopped only in a job that uses it.
void DirectRunnerCompletion::stopRunningEngines() {
  const bool two = r_.state().shouldStartEngineTwo;
  if (auto* e = r_.mEngineOne(); e && e->isRunning()) e->stopProcess();
  if (auto* e = r_.mEngineTwo(); e && two && e->isRunning()) e->stopProcess();
}

void DirectRunnerCompletion::flushAndNotify(int engine) {
  // A restore has no backup records to write, so neither the flush nor the notice takes place.
  if (r_.state().isRestore) return;
  // The finished engine's batch of local records is written before the notice.
  if (r_.services_.localRecords) r_.services_.localRecords->insertRecord(std::nullopt, engine, true);
  daemonTrace("Local records of engine " + std::to_string(engine) + " flushed");
  if (auto c = r_.controls()) c->notifyLocalDatabaseUpdate();
}

void DirectRunnerCompletion::carryOutCleanUp(const direct_runner_end::CleanUpPlan& plan) {
  scheduleTrace(plan.trace);
  // The flags are set before the clean-up runs. The give-up flag is what makes engineEnded ignore
  // later notices and keeps a waiting retryEngine from starting its engine.
  r_.updateState([&](DirectRunnerState& s) {
    if (plan.giveUp) s.cleanUpSectionCalledAsRetryCountExceeded = true;
    s.isCleanUpCalledOnce = true;
  });
  // A backup given up after its last try failed this day.
  if (plan.giveUp && !r_.state().isRestore) r_.writeBackupFailureCountToFile(kConnectionFailedText);
  if (auto c = r_.controls()) c->cleanUpSection();
  else daemonTrace("ProcessFinishedOfEngine: the clean-up is skipped: no job controls in this program");
  // The running flags go off only after the clean-up, each one only if the plan asks for it. A
  // clean-up may therefore leave the job marked as running.
  r_.updateState([&](DirectRunnerState& s) {
    if (plan.backupRunningOff) s.mIsBackupRunning = false;
    if (plan.runningOff) s.mIsRunning = false;
    if (plan.continuousOff) s.mISCDPBackupRunning = false;
  });
  if (plan.continuousOff) r_.services_.onlineLog->setIsCDP(false);
}

namespace {

// Works on a state it is handed, so it is meant to be called from inside an update. It takes no
// retry off the queue: a waiting task still fires, and stops because the ends clear
// mIsBackupRunning in the same update.
void clearRetryState(DirectRunnerState& s) {
  s.mEngineOneRetryFlag = s.mEngineTwoRetryFlag = false;
  s.mEngineOneRetryInProgress = s.mEngineTwoRetryInProgress = false;
  s.mRetryCountEngine1 = s.mRetryCountEngine2 = 0;
}

}  // namespace

// The single way into the five ends chosen by the decision. The encryption end does not pass here
// and stops the elapsed-time clock by itself.
void DirectRunnerCompletion::endJob(direct_runner_end::End which, TarselProcessLib& engine) {
  scheduleTrace("ProcessFinishedOfEngine : Engines not running & Enumeration completed");
  // Every end of the job stops its elapsed-time clock and its small-file pass's check.
  if (which != dre::End::None) {
    r_.stopBackUpRestoreTimer();
    stopSmallPassEndCheck();
  }
  switch (which) {
    case dre::End::Completion: return completionEnd(engine);
    case dre::End::Cancel: return cancelEnd(engine);
    case dre::End::CutOff: return cutOffEnd(engine);
    case dre::End::Connection: return connectionEnd(engine);
    case dre::End::Stopped: return stoppedEnd(engine);
    case dre::End::None: return;
  }
}

// The end of a job whose lists are all worked through. It covers a full success, a partial one, a
// quota limit and a run that moved nothing; the counts and flags tell these apart as it goes.
void DirectRunnerCompletion::completionEnd(TarselProcessLib& engine) {
  const int n = r_.engineNumber(engine);
  const auto c = r_.controls();
  scheduleTrace("In  ( mIsBackupRunning )");
  // The running flags go off before anything else, so that a waiting retry or a tick of the
  // small-pass check finds the job over and starts nothing.
  r_.updateState([](DirectRunnerState& s) {
    s.mIsRunning = false;
    s.mIsBackupRunning = false;
    clearRetryState(s);
  });
  setIdle();
  scheduleTrace("Close Progress window.10");
  r_.parseError();
  SchedulerService* reports = r_.services_.scheduler.get();
  if (reports) reports->postScheduleSettings();
  // Copied after parseError, so the branches below judge the counts and flags as the last reading
  // of errors left them.
  const DirectRunnerState s = r_.state();
  if (s.isRestore) {
    if (s.mFailureCount == 0 && !s.mAccountUnderMaintananceErrFlag) {
      if (reports) reports->logFileTransferCounts();
      sessionLogs("Restore completed successfully", "\nRestore completed successfully");
    }
    stopRunningEngines();
  } else if (!r_.isQuotaExceededforUser(s.gTarselUserName) && !s.bNoBackup2GBLimit && !s.mVexloQuotaExceeded) {
    // The success line needs both a failure count of 0 and an account not under maintenance.
    // Otherwise no line is written here, and the outcome shows through the counts and the reports.
    if (s.mFailureCount == 0 && !s.mAccountUnderMaintananceErrFlag) {
      if (reports) reports->logFileTransferCounts();
      sessionLogs("Backup completed successfully", "\nBackup completed successfully");
    }
    flushAndNotify(n);
    stopRunningEngines();
  } else {
    // A quota limit was hit.
    flushAndNotify(n);
    stopRunningEngines();
    // Only the quota branch ends the file managers here.
    if (c) c->killFileManagers();
    r_.updateState([](DirectRunnerState& st) { st.isFailureMessage = true; });
    // The hard limit has its own wording in the logs. Both writers share one "already told" flag,
    // so a limit reported earlier in the job is not reported again.
    if (s.mVexloQuotaExceeded) writeHardLimitDetailsToLogSendnotification();
    else writeQuotaExcededDetailsToLogSendnotification();
  }
  scheduleTrace("sendNotificationReports 14");
  if (reports) reports->logoutStr();
  // A backup that moved no file of its set counts as a failed day.
  if (!s.isRestore && s.mTotalFileCount > 0 && s.mSuccessCount == 0 && s.mFileInSyncCount == 0)
    r_.writeBackupFailureCountToFile("Backup failed");
  if (c) {
    c->closeBackupProgressWindow();
    c->clearSchedulerBackupStatus();
    c->cleanExecutables();
  }
  r_.deleteProcessFileList();
  // A second copy, because the steps since the first one may have changed the state, such as the
  // quota writers' flag that is asked for below.
  const DirectRunnerState after = r_.state();
  r_.updateState([](DirectRunnerState& st) { st.mIsShuttingDown = true; });
  // With 10 files, 0 moved and 0 in sync the run counts as failed. With 10 files, 0 moved and 10
  // in sync nothing needed moving, and it ends normally, as does a job with 0 files. Unlike the
  // failure record above, this test also holds for a restore.
  if (after.mTotalFileCount > 0 && after.mSuccessCount == 0 && after.mFileInSyncCount == 0) {
    r_.updateState([](DirectRunnerState& st) { st.isFailureMessage = true; });
    // A user who already got a quota report in this job is not sent another one.
    if (!after.isUpdatedquotaDetailsMsg && reports) reports->sendNotificationReports("  ");
    scheduleTrace("sendNotificationReports 15");
  } else {
    if (after.shouldDisplayDesktopNotificationForEnterpriseAccount && r_.services_.messages) {
      Value details = Value::makeDictionary({{"ScheduledType", Value(after.isRestore ? "Restore" : "Backup")},
                                             {"SuccessCount", Value(std::to_string(after.mSuccessCount))},
                                             {"SyncFileCount", Value(std::to_string(after.mFileInSyncCount))},
                                             {"TotalCount", Value(std::to_string(after.mTotalFileCount))},
                                             {"SessionLogPath", Value(after.mSessionFilePath)}});
      // The key is present only when files failed, so its absence means none did.
      if (after.mFailureCount > 0) details.set("FailureCount", Value(std::to_string(after.mFailureCount)));
      r_.services_.messages->toMonitors(
          Value::makeDictionary({{"type", Value("ShowDesktopNotification")}, {"data", details}}), 1,
          r_.services_.job->scheduleProfile());
    }
    r_.updateState([](DirectRunnerState& st) { st.mIsScheduleJobFinished = true; });
  }
  scheduleTrace("sendNotificationReports 16");
  // Released only now, after the last report that uses the job's results. The check for a system
  // shutdown follows the release.
  r_.releaseRequiredDictionaryForBackup();
  if (reports) reports->checkForSystemShutdown();
  endContinuousProtection();
}

// The common close of a cancelled or cut-off job: the engine's records
// flushed, the engines stopped, the file managers and the display closed,
// the user's logout line, the end's flags (`clearFlags`) and the per-engine
// lists emptied, the job's collections released.
void DirectRunnerCompletion::closeStoppedJob(int engine, void (*clearFlags)(DirectRunnerState&)) {
  const auto c = r_.controls();
  flushAndNotify(engine);
  stopRunningEngines();
  if (c) {
    c->killFileManagers();
    c->closeBackupProgressWindow();
  }
  if (r_.services_.scheduler) r_.services_.scheduler->logoutStr();
  // The caller's flags and the engines' lists are cleared in one update. `clearFlags` runs inside
  // that update, so it should touch nothing but the state it is given. As a plain function pointer
  // it accepts only a lambda without captures.
  r_.updateState([clearFlags](DirectRunnerState& st) {
    clearFlags(st);
    st.mfilesToBeSkippedForEngineOne.clear();
    st.mfilesToBeSkippedForEngineTwo.clear();
    st.mEngineOneBackupFileList.clear();
    st.mEngineTwoBackupFileList.clear();
  });
  r_.releaseRequiredDictionaryForBackup();
}

// The last step of every end: no continuous-protection run goes on.
void DirectRunnerCompletion::endContinuousProtection() {
  r_.updateState([](DirectRunnerState& st) { st.mISCDPBackupRunning = false; });
  r_.services_.onlineLog->setIsCDP(false);
}

// Ends both a cancelled job and one stopped because the account is under maintenance. The flags
// that tell the two apart are kept until closeStoppedJob, since the texts are chosen from them.
void DirectRunnerCompletion::cancelEnd(TarselProcessLib& engine) {
  const int n = r_.engineNumber(engine);
  const auto c = r_.controls();
  SchedulerService* reports = r_.services_.scheduler.get();
  // Marks the cancel as dealt with at the very start, so the facts of a later notice no longer
  // show a first cancel.
  r_.updateState([](DirectRunnerState& s) { s.firstTimeCancel = false; });
  scheduleTrace("ProcessFinishedOfEngine : BackupCancel | AccountUnderMaintanance | firstTimeCancel");
  if (c) c->closeBackupProgressWindow();
  r_.deleteProcessFileList();
  if (reports) reports->postScheduleSettings();
  r_.updateState([](DirectRunnerState& s) {
    s.mIsBackupRunning = false;
    s.mIsRunning = false;
    s.mOperationStopedMidle = true;
    s.mIsErrorInTransferFlag = false;
    clearRetryState(s);
  });
  setIdle();
  if (reports) reports->logFileTransferCounts();
  r_.parseError();
  if (c) {
    c->clearSchedulerBackupStatus();
    c->cleanExecutables();
  }
  // Taken before the closing step clears the cancel and maintenance flags; the wording below
  // depends on them.
  const DirectRunnerState s = r_.state();
  auto report = [&](const std::string& text) {
    if (reports) reports->sendNotificationReports(text);
    else daemonTrace("Notification report not sent: no scheduler in this program");
  };
  // Maintenance comes first: when both flags are set, the user reads about the maintenance and not
  // about a cancel.
  if (s.mAccountUnderMaintananceErrFlag) {
    sessionLogs("Backup operation stopped. Reason: Account is under maintenance",
                "Backup operation stopped. Reason: Account is under maintenance");
    report(s.isRestore ? "Restore operation stopped. Reason: Account is under maintenance"
                       : "Backup operation stopped. Reason: Account is under maintenance");
  } else {
    // Only a scheduled job writes the cancel into its logs; the notification report is sent either
    // way.
    if (s.mISScheduleBackup) {
      if (s.isRestore) sessionLogs("Restore operation cancelled by user", "Restore operation cancelled by the user");
      else sessionLogs("Backup operation cancelled by user", "Backup operation cancelled by the user");
    }
    report(s.isRestore ? " The scheduled restore has been cancelled."
                       : s.mISCDPBackupRunning ? " The continuous backup has been cancelled."
                                               : " The scheduled backup has been cancelled.");
  }
  // The flags go off last, once each text has been chosen.
  closeStoppedJob(n, [](DirectRunnerState& st) {
    st.mIsBackupCancel = false;
    st.mAccountUnderMaintananceErrFlag = false;
  });
  endContinuousProtection();
}

// Ends a backup at its cut-off time. It follows the same outline as the cancel end, but names the
// time in each text, writes a summary line and asks for a system shutdown afterwards.
void DirectRunnerCompletion::cutOffEnd(TarselProcessLib& engine) {
  const int n = r_.engineNumber(engine);
  const auto c = r_.controls();
  SchedulerService* reports = r_.services_.scheduler.get();
  r_.updateState([](DirectRunnerState& s) { s.firstTimeCutOFF = false; });
  scheduleTrace("ProcessFinishedOfEngine : CutoffBackup");
  if (c) c->closeBackupProgressWindow();
  // The time shown is the stored cut-off time, not the moment the engines ended; the clock is used
  // only when none is stored. A stored 23:30 reads "11:30:00 PM".
  const auto at = r_.state().cutOffTime.value_or(r_.clock_.now());
  const std::string time = timeOfDayText(at);
  r_.deleteProcessFileList();
  if (reports) reports->postScheduleSettings();
  r_.updateState([](DirectRunnerState& s) {
    s.mIsBackupRunning = false;
    s.mIsRunning = false;
    s.mOperationStopedMidle = true;
  });
  setIdle();
  const std::string file = r_.state().mSessionFilePath;
  if (!file.empty()) logger().writeSessionLog(" Backup stopped due to cut-off time (" + time + ") set by you", file, true);
  toSummary("Backup stopped due to cut-off time (" + time + ") set by you. Click here to edit the cut-off time.\n");
  if (reports) reports->logFileTransferCounts();
  // Cancel and maintenance flags are dropped along with the retries, so they do not outlive a job
  // that ended by its cut-off. The cut-off flag itself stays until closeStoppedJob.
  r_.updateState([](DirectRunnerState& s) {
    s.mIsErrorInTransferFlag = s.mIsBackupCancel = s.mAccountUnderMaintananceErrFlag = false;
    clearRetryState(s);
  });
  r_.parseError();
  if (c) {
    c->clearSchedulerBackupStatus();
    c->cleanExecutables();
  }
  logger().logDaemonSession(" Backup stopped due to cut-off time (" + time + ") set by you", true);
  scheduleTrace(" Backup stopped due to cut-off time (" + time + ") set by you");
  // Set before the report is sent and well before the shutdown check at the end.
  r_.updateState([](DirectRunnerState& s) { s.mIsShuttingDown = true; });
  if (reports) reports->sendNotificationReports(" Backup stopped due to cut-off time (" + time + ") set by you.");
  closeStoppedJob(n, [](DirectRunnerState& st) { st.mIsCutoffBackup = false; });
  if (reports) reports->checkForSystemShutdown();
  endContinuousProtection();
}

void DirectRunnerCompletion::connectionEnd(TarselProcessLib& engine) { failedConnectionEnd(engine, false); }

void DirectRunnerCompletion::stoppedEnd(TarselProcessLib& engine) { failedConnectionEnd(engine, true); }

// Both engines used their tries up (the connection end), or an engine went
// past its last try while the job would end (the stopped end).
void DirectRunnerCompletion::failedConnectionEnd(TarselProcessLib& engine, bool stopped) {
  // One body for two ends that differ mainly in order. With `stopped` the job is set idle and its
  // lists are deleted before the records are flushed; without it that happens afterwards. A change
  // to one of these steps has to be made in both places.
  const int n = r_.engineNumber(engine);
  const auto c = r_.controls();
  SchedulerService* reports = r_.services_.scheduler.get();
  if (stopped) {
    scheduleTrace("Stopping both the engines since oneengine count>10 and one engine encounterd retry.");
  } else {
    scheduleTrace("ProcessFinishedOfEngine : Retry count of both the engines have exceeded 20");
    if (c) c->closeBackupProgressWindow();
  }
  // Cleared before the engines are stopped, so that no retry still waiting can start one of them
  // again.
  r_.updateState([](DirectRunnerState& s) {
    s.mIsBackupRunning = false;
    clearRetryState(s);
  });
  stopRunningEngines();
  r_.parseError();
  if (c) {
    c->clearSchedulerBackupStatus();
    c->cleanExecutables();
  }
  const bool restore = r_.state().isRestore;
  // Only a restore that used up its tries gets the restore wording; the other cases take the
  // shared text.
  const std::string text =
      restore && !stopped ? "Unable to continue restore operation. Reason: Connection to the server failed. Try later."
                          : kConnectionFailedText;
  // The final status step passes this flag to FindOperationStatus. It is set in the same cases in
  // which the shared text is used.
  if (!restore || stopped) r_.updateState([](DirectRunnerState& s) { s.isConnectionError = true; });
  sessionLogs(text, text);
  // A backup whose tries ran out failed this day.
  if (!restore) r_.writeBackupFailureCountToFile(text);
  if (stopped) {
    r_.updateState([](DirectRunnerState& s) { s.mIsRunning = false; });
    setIdle();
    daemonTrace("Before calling Delete process file called from processFinishedOfEngine in progress window closing part");
    if (c) c->closeBackupProgressWindow();
    r_.deleteProcessFileList();
    daemonTrace("After calling Delete process file called from processFinishedOfEngine in progress window closing part");
  }
  flushAndNotify(n);
  // A repeat of the earlier stop, now after the flush; it does nothing if neither engine runs any
  // more.
  stopRunningEngines();
  if (c) {
    c->killFileManagers();
    c->closeBackupProgressWindow();
  }
  // The connection end's turn for the steps the stopped end has already done above.
  if (!stopped) {
    r_.updateState([](DirectRunnerState& s) { s.mIsRunning = false; });
    setIdle();
    if (c) c->cleanExecutables();
    r_.deleteProcessFileList();
  }
  if (reports) {
    reports->logFileTransferCounts();
    reports->logoutStr();
    reports->postScheduleSettings();
  }
  // The stopped end writes its summary before the session log is handed over for upload, the
  // connection end after it.
  if (stopped) toSummary(text);
  const DirectRunnerState s = r_.state();
  if (s.shouldDisplayDesktopNotificationForEnterpriseAccount && r_.services_.messages)
    r_.services_.messages->toMonitors(
        Value::makeDictionary(
            {{"type", Value("ShowDesktopNotification")},
             {"data", Value::makeDictionary({{"ScheduledType", Value(s.isRestore ? "Restore" : "Backup")},
                                             {"ErrorMessage", Value(text)}})}}),
        1, r_.services_.job->scheduleProfile());
  scheduleTrace(stopped ? "showDesktopNotification 2"
                : "ProcessFinishedOfEngine : Unable to continue operation. Reason: Connection to the server failed. "
                  "Try later , return");
  r_.releaseRequiredDictionaryForBackup();
  if (reports) reports->uploadSessionLog("Unable to establish connection with the server.");
  if (!stopped) toSummary(text);
  r_.updateState([](DirectRunnerState& st) {
    st.mIsScheduleJobFinished = true;
    st.mISCDPBackupRunning = false;
  });
  if (reports) reports->checkForSystemShutdown();
  r_.services_.onlineLog->setIsCDP(false);
}

// Ends the job when the encryption check failed. engineEnded calls it in place of the normal
// steps, so no retry, next list or final status follows from that notice.
void DirectRunnerCompletion::encryptionEnd() {
  const auto c = r_.controls();
  SchedulerService* reports = r_.services_.scheduler.get();
  // Set first, so that the other engine's notice finds this end already done.
  r_.updateState([](DirectRunnerState& s) { s.encFailCalledOnce = true; });
  r_.stopBackUpRestoreTimer();
  if (c) c->closeBackupProgressWindow();
  if (reports) reports->postScheduleSettings();
  logger().logDaemonSession("Encryption verification failed", true);
  scheduleTrace("Encryption verification failed");
  const DirectRunnerState s = r_.state();
  // If a clean-up has already been called, the session file does not get this text as well; the
  // daemon's log and the report have it in any case.
  if (!s.isCleanUpCalledOnce && !s.mSessionFilePath.empty()) {
    const std::string text = "\n[Unable to continue the backup operation. Reason : encryption verification failed]";
    logger().writeSessionLog(text, s.mSessionFilePath, true);
    // A run of continuous protection gets the line in its session file but not in a summary.
    if (!s.mISCDPBackupRunning) toSummary(text);
  }
  if (reports) reports->sendNotificationReports("encryption verification failed");
  scheduleTrace("sendNotificationReports 16911");
  // Ends the job for a retry still waiting and for the small-pass check: both look at
  // mIsBackupRunning and then do nothing.
  r_.updateState([](DirectRunnerState& st) {
    st.mIsBackupRunning = false;
    st.mIsRunning = false;
    st.mIsErrorInTransferFlag = false;
    clearRetryState(st);
  });
  setIdle();
  if (c) {
    c->killFileManagers();
    c->clearSchedulerBackupStatus();
  }
  r_.deleteProcessFileList();
  if (reports) reports->logoutStr();
  if (c) c->cleanExecutables();
  r_.updateState([](DirectRunnerState& st) {
    st.mIsScheduleJobFinished = true;
    st.mISCDPBackupRunning = false;
  });
  r_.releaseRequiredDictionaryForBackup();
  r_.services_.onlineLog->setIsCDP(false);
}

// ----- The quota texts -----

bool DirectRunnerCompletion::hardLimitReached() { return r_.state().mVexloQuotaExceeded; }

// Gathers the facts for the clean-up's status text from one copy of the state and leaves the
// choice of text to the pure function, as the end notice does with decide.
std::string DirectRunnerCompletion::cleanUpStatus() {
  const DirectRunnerState s = r_.state();
  direct_runner_end::CleanUpFacts f;
  f.restore = s.isRestore;
  f.continuous = s.mISCDPBackupRunning;
  f.cancelled = s.mIsBackupCancel;
  f.underMaintenance = s.mAccountUnderMaintananceErrFlag;
  f.encryptionFailed = s.mISEncFailedCount != 0;
  // A missing destination counts here only for a restore.
  f.restoreLocationMissing = s.isRestore && s.mDestinationNotFound;
  f.quotaExceeded = s.mVexloQuotaExceeded;
  // Having given up after the last try is what counts as a failed connection.
  f.connectionFailed = s.cleanUpSectionCalledAsRetryCountExceeded;
  return direct_runner_end::cleanUpStatus(f);
}

void DirectRunnerCompletion::writeHardLimitDetailsToLogSendnotification() {
  std::string sessionFile;
  bool continuous = false;
  {
    MutexLock lock(r_.mu_);
    // The flag is tested and set under one lock and is shared with the other quota writer, so the
    // user gets one quota text per raised flag even if both engines hit the limit. Business users
    // get none from here.
    if (r_.state_.isUpdatedquotaDetailsMsg || r_.state_.mIsBusinessUser) return;
    r_.state_.isUpdatedquotaDetailsMsg = true;
    sessionFile = r_.state_.mSessionFilePath;
    continuous = r_.state_.mISCDPBackupRunning;
  }
  const std::string text = std::string("\nOne or more files could not be transferred. Reason: ") + kQuotaText;
  logger().logDaemonSession(text, true);
  if (!sessionFile.empty()) {
    logger().writeSessionLog(text, sessionFile, true);
    // Continuous protection has no summary line here, as at the encryption end.
    if (!continuous) logger().writeSessionLog(text, summaryPathOf(sessionFile), true);
  }
  if (r_.services_.scheduler) r_.services_.scheduler->sendNotificationReports(kQuotaText);
  else daemonTrace("Notification report not sent: no scheduler in this program");
}

void DirectRunnerCompletion::writeQuotaExcededDetailsToLogSendnotification() {
  std::string sessionFile;
  {
    // The lock covers only the flag and the path; logging and the report come after it, so slow
    // file work does not hold up the engines' state.
    MutexLock lock(r_.mu_);
    if (r_.state_.isUpdatedquotaDetailsMsg || r_.state_.mIsBusinessUser) return;
    r_.state_.isUpdatedquotaDetailsMsg = true;
    sessionFile = r_.state_.mSessionFilePath;
  }
  logger().logDaemonSession(kQuotaText, true);
  if (!sessionFile.empty()) {
    logger().writeSessionLog(kQuotaText, sessionFile, true);
    logger().writeSessionLog(kQuotaText, summaryPathOf(sessionFile), true);
  }
  if (r_.services_.scheduler) r_.services_.scheduler->sendNotificationReports(kQuotaText);
  else daemonTrace("Notification report not sent: no scheduler in this program");
}

}  // namespace tarsel
