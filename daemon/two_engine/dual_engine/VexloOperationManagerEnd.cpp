// VexloOperationManagerEnd: engine ends, retries, cancel and the one outcome.

#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "daemon/enumeration/FolderEnumerator.h"
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "daemon/two_engine/shared_flows/TwoEngineEndDecision.h"
#include "daemon/two_engine/shared_flows/TwoEngineOutcome.h"
#include "daemon/two_engine/shared_flows/TwoEngineRetryRule.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "foundation/files/ControlFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/users/ClientUser.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;
using Step = two_engine_end::Step;
// How long a failure waits for the stopped engines' processes to end (real time).
constexpr auto kStopWait = std::chrono::milliseconds(5000);

int indexOf(VexloOperationManager::Engine e) { return e == VexloOperationManager::Engine::One ? 0 : 1; }
const char* numberOf(VexloOperationManager::Engine e) { return e == VexloOperationManager::Engine::One ? "1" : "2"; }
VexloOperationManager::Engine otherOf(VexloOperationManager::Engine e) {
  return e == VexloOperationManager::Engine::One ? VexloOperationManager::Engine::Two
                                                 : VexloOperationManager::Engine::One;
}

}  // namespace

void VexloOperationManagerEnd::StopBackupSizeCalculation() {
  m_.onQueue([&] {
    m_.state_->backupStopped = true;
    m_.trace("StopBackupSizeCalculation: the engines and the walk stop");
    m_.engineOne_->stopProcess();
    m_.engineTwo_->stopProcess();
    // The disk walk stops at its next entry and hands out nothing more.
    m_.walkStop_ = true;
    if (m_.walker_) m_.walker_->stopEnumeration();
    if (m_.state_->flows.stopEnumeration) m_.state_->flows.stopEnumeration(m_);
  });
}

void VexloOperationManagerEnd::fail(const std::string& reason) {
  State& s = *m_.state_;
  m_.trace("Backup ends with a failure: " + reason);
  s.isRunning = false;
  // The run is over: no more preparing messages.
  s.preparingListTimer = false;
  ++s.preparingListGeneration;
  if (!s.ownFailure) s.ownFailure = reason;
  // The failure is told once no engine of the run still works on its lists:
  // the engines are stopped and their processes waited for (a bounded wait:
  // a stopped process ends at once; the ends that follow decide nothing).
  stopAllEngines();
  for (TarselProcessLib* r : {m_.engineOne_.get(), m_.engineTwo_.get()})
    if (!r->waitUntilExitFor(kStopWait)) m_.trace("An engine did not end in time after its stop");
  endRun();
}

void VexloOperationManagerEnd::engineEnded(Engine engine) {
  State& s = *m_.state_;
  (engine == Engine::One ? s.endCountOne : s.endCountTwo) += 1;
  std::int32_t& inFlight = s.runsInFlight[engine == Engine::One ? 0 : 1];
  if (inFlight > 0) --inFlight;
  m_.trace(fillPlaceholders("Engine %@ finished", {engine == Engine::One ? "1" : "2"}));
  // What comes next is decided on the facts of this moment; an engine that
  // waits for its retry or for more batches stays counted, and one restarted
  // on its next batch was counted again before this end is given back, so the
  // count never falls to none while work is left.
  VexloBackupRestoreHandlerProtocol& controller = m_.controller_;
  std::function<void(Engine)> handler = s.endHandler;
  const bool staysCounted = decideEngineEnd(engine);
  // Giving the engine back may free this manager (the controller frees what
  // it owns once no engine is left): nothing of it is touched afterwards, and
  // whoever listens for ends hears of this one once it no longer counts.
  if (!staysCounted) controller.setEnginesStopped(false);
  if (handler) handler(engine);
}

// On the queue: everything a run starts from.
void VexloOperationManagerEnd::startRunCounters() {
  State& s = *m_.state_;
  s.startTime = m_.services_.clock->now();
  s.endCountOne = s.endCountTwo = 0;
  s.cumulativeTillPreviousOne = s.cumulativeTillPreviousTwo = 0;
  s.flyCountOne = s.flyCountTwo = -1;
  for (TarselProcessLib* r : {m_.engineOne_.get(), m_.engineTwo_.get()}) {
    r->setCumulativeSizeForSession(0);
    r->setCumalativeIncrimaentalSkipSize(0);
    r->setCumulativeSizeTillPrevSession(0);
    r->setCumulativeIncrimaentalSkipSizeTillPrevSession(0);
  }
  s.remoteProfileName = m_.controller_.profile();
  const auto user = m_.controller_.UserObject();
  s.remoteUserName = user ? user->UserName() : std::string();
}

void VexloOperationManagerEnd::resetRunState() {
  State& s = *m_.state_;
  s.runEnded = false;
  s.backupStopped = false;
  s.backupRunning = !s.isRestore;
  s.cancelled = false;
  s.gatheringDone = false;
  s.lastBatchesWriting = false;
  s.checksumFlowChosen = false;
  s.searchRunning = false;
  s.retryLimitEnded = false;
  for (int i = 0; i < 2; ++i) {
    s.retryCount[i] = 0;
    s.engineStarted[i] = false;
    s.ordinaryDone[i] = false;
  }
  s.retry.clearAll();
  ++s.delayedGeneration;
  s.ownFailure.reset();
  s.criticalNoted = false;
  s.criticalDescription.clear();
  // The output readers start afresh at their first use in this run.
  s.outputReadingReady = false;
  s.syncFileCountForDedup = 0;
  s.filesConsideredforBackup = 0;
  s.shouldDecreaseCount = false;
  s.batchesWritten = s.smallWritten = 0;
  s.batchesHandedOut = s.smallHandedOut = -1;
  s.smallFiles = false;
  s.lessThan3MBBackupStarted = false;
  s.smallFileRun[0] = s.smallFileRun[1] = false;
  s.smallBatch[0] = s.smallBatch[1] = 0;
  s.totalBackupSize = 0;
  m_.totalBytes_ = 0;
  m_.walkStop_ = false;
  m_.reporter_->rearm();
}

void VexloOperationManagerEnd::noteCondition(Condition condition) {
  m_.onQueue([&] {
    m_.prepareOutputReading();
    TwoEngineErrors::State& e = m_.state_->errors->state();
    switch (condition) {
      case Condition::UnderMaintenance: e.accountUnderMaintenance = true; break;
      case Condition::NoSpace: e.spaceError = true; break;
      case Condition::Blocked: e.accountBlocked = true; break;
      case Condition::QuotaExceeded: e.vexloQuotaExceeded = true; break;
      case Condition::WrongKey: e.isInCorrectEncryptionKey = true; break;
      case Condition::Unauthorized: e.unauthorizedUser = true; break;
      case Condition::WrongPassword: e.isInCorrectPassword = true; break;
    }
  });
}

void VexloOperationManagerEnd::requestRetry(Engine engine) {
  m_.onQueue([&] {
    m_.state_->retry.retry(engine == Engine::One ? 1 : 2) = true;
    m_.trace(fillPlaceholders("Engine %@ asks to be retried when it ends", {numberOf(engine)}));
  });
}

void VexloOperationManagerEnd::noteCriticalError(std::int32_t code, std::string description) {
  m_.onQueue([&] {
    State& s = *m_.state_;
    if (s.criticalNoted) return;  // reported once per run
    m_.prepareOutputReading();
    s.criticalNoted = true;
    s.errors->state().errorCode = code;
    s.criticalDescription = std::move(description);
    s.backupRunning = false;
    m_.trace(fillPlaceholders("Critical error %@: the engines stop", {std::to_string(code)}));
    // The engines' ends end the run; with none running it ends here.
    const bool anyRunning = runInFlight(Engine::One) || runInFlight(Engine::Two);
    stopAllEngines();
    if (!anyRunning && !s.walkRunning) endRun();
  });
}

bool VexloOperationManagerEnd::decideEngineEnd(Engine engine) {
  State& s = *m_.state_;
  const int i = indexOf(engine);
  const int o = 1 - i;
  const char* n = numberOf(engine);
  // An end whose engine runs again (restarted since this end was queued)
  // is not this engine's end any more: its own end will come.
  if (runInFlight(engine)) {
    m_.trace(fillPlaceholders("Engine %@ runs again: this earlier end decides nothing", {n}));
    return false;
  }
  m_.prepareOutputReading();
  const TwoEngineErrors::State& e = s.errors->state();
  if (!(e.spaceError || e.accountBlocked || e.unauthorizedUser) && s.errorFilePass && !s.retryLimitEnded)
    s.errorFilePass(engine);

  two_engine_end::Facts f;
  f.engineTwo = engine == Engine::Two;
  f.dedupFlowOwnsEnd =
      s.userType == 1 && !s.isRestore && !s.isLocalBackup && s.gatheringDone && s.checksumFlowChosen;
  f.retryLimitEnded = s.retryLimitEnded;
  f.cancelled = s.cancelled;
  f.underMaintenance = e.accountUnderMaintenance;
  f.accountStop = e.vexloQuotaExceeded || e.spaceError || e.accountBlocked || e.unauthorizedUser || e.errorCode != 0 ||
                  s.runEnded;
  f.ownRetryRequested = s.retry.retry(i + 1);
  f.otherRetryRequested = s.retry.retry(o + 1);
  f.ownRetryCount = s.retryCount[i];
  f.otherRetryCount = s.retryCount[o];
  // The other engine is not over until its end is read here, after its
  // last texts: a run ended on its runner's flag could miss them.
  f.otherRunning = runInFlight(otherOf(engine)) || s.retry.inProgress(o + 1);
  f.backupRunning = s.backupRunning;
  f.restore = s.isRestore;
  f.local = s.isRestore ? s.isLocalRestore : s.isLocalBackup;
  f.dedupAccount = s.isDedupServer;
  f.gatheringDone = s.gatheringDone;
  f.searchRunning = s.searchRunning;
  f.batchesWritten = s.batchesWritten;
  f.batchesHandedOut = s.batchesHandedOut;
  f.smallWritten = s.smallWritten;
  f.smallHandedOut = s.smallHandedOut;
  f.smallFiles = s.smallFiles;
  f.smallPassBegun = s.lessThan3MBBackupStarted;
  f.otherDoneWithOrdinary = s.ordinaryDone[o];
  f.engineTwoAllowed = s.shouldStartEngineTwo;
  m_.trace(fillPlaceholders("mRetryCountEngine1 = %@ | mRetryCountEngine2 = %@ | mIsBackupCancel: %@ | "
                         "mIsBackupRunning: %@ | isRestore: %@ | mEngineOneRetryFlag: %@ | mEngineTwoRetryFlag: %@",
                         {std::to_string(s.retryCount[0]), std::to_string(s.retryCount[1]),
                          std::to_string(s.cancelled), std::to_string(s.backupRunning), std::to_string(s.isRestore),
                          std::to_string(s.retry.oneRetry), std::to_string(s.retry.twoRetry)}));
  m_.trace(fillPlaceholders("mBackupsetFileCount: %@ | mBackupsetCountOnTheFly: %@ | mFilesEnumerationDone: %@",
                         {std::to_string(s.batchesWritten), std::to_string(s.batchesHandedOut),
                          std::to_string(s.gatheringDone)}));

  for (const Step step : two_engine_end::decide(f)) {
    switch (step) {
      case Step::Ignore:
        return false;
      case Step::IgnoreAfterRetryLimit:
        m_.trace("cleanUpSectionCalledAsRetryCountExceeded is set to YES So returning from processFinishedOfEngine");
        return false;
      case Step::StopAll:
        stopAllEngines();
        m_.wifi_->endRunAfterDeviceWork();
        return false;
      case Step::RetryAfterLongWait:
      case Step::RetryAfterShortWait: {
        const auto verdict = two_engine_retry::next(s.retryCount[i], s.retryCount[o]);
        s.retryCount[i] = verdict.count;
        s.retry.inProgress(i + 1) = true;
        m_.trace(step == Step::RetryAfterLongWait
                  ? fillPlaceholders("Retrying Engine %@ RetryCount = %@", {n, std::to_string(verdict.count)})
                  : fillPlaceholders("Retrying Engine %@ retyTime = 10 RetryCount = %@",
                                     {n, std::to_string(verdict.count)}));
        const std::uint64_t generation = s.delayedGeneration;
        m_.postAfter(verdict.wait, [this, engine, generation] { retryEngine(engine, generation); });
        return true;
      }
      case Step::EndRetriesUsedUp:
        if (s.retry.retry(i + 1) && s.retryCount[i] <= two_engine_retry::kLimit) ++s.retryCount[i];
        m_.trace(fillPlaceholders("Engine %@ (Retry count exceeded) Calling cleanup Section RetryCount = %@",
                               {n, std::to_string(s.retryCount[i])}));
        s.retryLimitEnded = true;
        stopAllEngines();
        endRun();
        return false;
      case Step::WaitAndDecideAgain: {
        m_.trace("Calling processFinishedOfEngine after 5 secs");
        const std::uint64_t generation = s.delayedGeneration;
        m_.postAfter(std::chrono::seconds(5), [this, engine, generation] {
          VexloBackupRestoreHandlerProtocol& controller = m_.controller_;
          const bool keep = generation == m_.state_->delayedGeneration && decideEngineEnd(engine);
          if (!keep) controller.setEnginesStopped(false);
        });
        return true;
      }
      case Step::TryNextBatch:
        if (handOutNextBatch(engine, false)) {
          m_.trace(s.isRestore ? "VexloProcessLoadsharing Restore : Normal" : "VexloProcessLoadsharing Backup : Normal");
          return false;
        }
        break;
      case Step::NoteOrdinaryDone:
        s.ordinaryDone[i] = true;
        break;
      case Step::BeginSmallPass:
        s.lessThan3MBBackupStarted = true;
        m_.controller_.smallFilePassDidStart(m_);
        break;
      case Step::TrySmallBatch:
        if (handOutNextBatch(engine, true)) {
          m_.trace("VexloProcessLoadsharing Backup : LessThan3MB");
          return false;
        }
        break;
      case Step::StartSmallPassEndCheck:
        // The small-file pass ends when neither engine has anything left.
        if (!f.otherRunning) {
          m_.trace("Start of checkForOperationFinish Normal");
          m_.wifi_->endRunAfterDeviceWork();
        }
        return false;
      case Step::CancelSearch:
        m_.trace("CleanUpSection Normal 10");
        break;
      case Step::EndRun:
        m_.trace("CleanUpSection Normal: both engines have ended");
        stopAllEngines();
        endRun();
        return false;
      case Step::Exit:
        m_.trace("Exit of processFinishedOfEngine:  ");
        return false;
    }
  }
  return false;
}

bool VexloOperationManagerEnd::runInFlight(Engine engine) const { return m_.state_->runsInFlight[indexOf(engine)] > 0; }

// On the queue: the next batch file of a base for the engine. False (the
// counter stays raised) when there is none.
bool VexloOperationManagerEnd::handOutNextBatch(Engine engine, bool smallFiles) {
  State& s = *m_.state_;
  std::int32_t& handed = smallFiles ? s.smallHandedOut : s.batchesHandedOut;
  const std::int32_t written = smallFiles ? s.smallWritten : s.batchesWritten;
  const std::int32_t k = ++handed;
  if (k >= written) return false;
  const std::string path = s.workFolder + (smallFiles ? "File_Wifi_" : "File_") + std::to_string(k);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  if (!smallFiles) (engine == Engine::One ? s.flyCountOne : s.flyCountTwo) = k;
  const int number = engine == Engine::One ? 1 : 2;
  s.smallFileRun[number - 1] = smallFiles;
  if (smallFiles) s.smallBatch[number - 1] = k;
  if (m_.launch_->moveBatchIntoList(path, number) != ListMove::Moved) return false;
  // A new batch: the engine's completed and skipped files start afresh.
  m_.prepareOutputReading();
  s.progress->newBatch(number);
  s.errors->newBatch(number);
  return m_.launch_->loadShare(engine);
}

void VexloOperationManagerEnd::retryEngine(Engine engine, std::uint64_t generation) {
  State& s = *m_.state_;
  VexloBackupRestoreHandlerProtocol& controller = m_.controller_;
  const int i = indexOf(engine);
  if (generation != s.delayedGeneration) {
    controller.setEnginesStopped(false);  // the count this wait held
    return;
  }
  s.retry.inProgress(i + 1) = false;
  // The request is answered by this retry; a new failure asks again.
  s.retry.retry(i + 1) = false;
  bool started = false;
  if (!s.cancelled && !s.runEnded) {
    m_.controller_.operationStartedRetrying(m_);
    m_.trace(fillPlaceholders("VexloProcessLoadsharing : Retry Engine %@", {numberOf(engine)}));
    started = m_.launch_->loadShare(engine);
  }
  // Nothing started (cancelled meanwhile, or no list): decide as at an end.
  const bool keep = !started && decideEngineEnd(engine);
  if (!keep) controller.setEnginesStopped(false);
}

void VexloOperationManagerEnd::stopAllEngines() {
  if (m_.engineTwo_->isRunning()) m_.engineTwo_->stopProcess();
  if (m_.engineOne_->isRunning()) m_.engineOne_->stopProcess();
}

void VexloOperationManagerEnd::cancel(bool restore) {
  State& s = *m_.state_;
  m_.trace(restore ? "Start of CancelRestoreProcess: " : "Start of CancelBackupProcess:  ");
  if (!s.workFolder.empty()) (void)writeControlFile(s.workFolder + "intCancel", "3", 0600);
  m_.walkStop_ = true;
  if (m_.walker_) m_.walker_->stopEnumeration();
  if (s.flows.stopEnumeration) s.flows.stopEnumeration(m_);
  const bool anyRunning = runInFlight(Engine::One) || runInFlight(Engine::Two);
  if (!anyRunning) {
    s.retryCount[0] = s.retryCount[1] = 0;
    s.backupRunning = false;
    s.retry.clearAll();
  }
  if (s.retryCount[0] > 0 || s.retryCount[1] > 0) s.retryCount[0] = s.retryCount[1] = 0;
  s.cancelled = true;
  m_.restore_->cancelRestoreSearches();
  m_.wifi_->stopDeviceWork();
  stopAllEngines();
  stopProgressChannel(restore ? "Restore" : "Backup", restore ? "3" : "1");
  s.gatheringDone = true;
  // Nothing left to end the run (no engine, no walk): the cancel ends it.
  if (!anyRunning && !s.walkRunning) m_.wifi_->endRunAfterDeviceWork();
}

void VexloOperationManagerEnd::endRun() {
  State& s = *m_.state_;
  if (m_.reporter_->hasReported()) return;
  s.isRunning = false;
  s.backupRunning = false;
  s.runEnded = true;
  s.preparingListTimer = false;
  ++s.preparingListGeneration;
  // A walk still going on has nothing left to feed.
  m_.walkStop_ = true;
  if (m_.walker_) m_.walker_->stopEnumeration();
  m_.prepareOutputReading();
  if (s.endOfRunErrorPass) s.endOfRunErrorPass();
  const TwoEngineErrors::State& e = s.errors->state();
  const TwoEngineProgress::Counters& done = s.progress->counters();

  two_engine_outcome::Facts f;
  f.restore = s.isRestore;
  f.ownFailure = s.ownFailure;
  f.cancelled = s.cancelled;
  f.underMaintenance = e.accountUnderMaintenance;
  f.noSpace = e.spaceError;
  f.blocked = e.accountBlocked;
  f.quotaExceeded = e.vexloQuotaExceeded;
  f.wrongKey = e.isInCorrectEncryptionKey;
  f.unauthorized = e.unauthorizedUser;
  f.wrongPassword = e.isInCorrectPassword;
  f.backupStopped = s.backupStopped;
  f.retryCountOne = s.retryCount[0];
  f.retryCountTwo = s.retryCount[1];
  f.failureCount = e.failureCount;
  f.errorCode = e.errorCode;
  // A code the engines' text set without a critical report (an account
  // code of a classified line) is told with its own description.
  f.criticalDescription = s.criticalNoted ? s.criticalDescription : e.codeDescription;
  f.filesConsidered = static_cast<std::int64_t>(s.filesConsideredforOp);
  f.filesAccounted = std::max<std::int64_t>(done.incSuccessCount, 0) +
                     static_cast<std::int64_t>(s.syncFileCountForDedup) + done.successCount;

  const std::string operation = s.isRestore ? "Restore" : "Backup";
  const std::string progressType = s.isRestore || s.isLocalRestore ? "3" : "1";
  TwoEngineOutcomeSinks sinks;
  sinks.finished = [this] {
    // A run fed from the backup database keeps the database's count of the
    // set; a walked run counts what it listed.
    if (!m_.launch_->checkDedupStatusFromPlist()) m_.state_->filesConsideredforBackup = m_.state_->filesConsideredforOp;
    m_.controller_.operationDidFinishSuccessfully(m_);
  };
  sinks.failed = [this](const std::string& reason) { m_.controller_.operationDidFailWithError(reason, m_); };
  sinks.overQuota = [this](const std::string& reason) { m_.controller_.operationDidFailWithOverQuota(reason); };
  sinks.cancelled = [this] { m_.controller_.operationDidCancel(m_); };
  sinks.stopItem = [this, operation, progressType] { stopProgressChannel(operation, progressType); };
  sinks.trace = [this](const std::string& line) { m_.trace(line); };
  m_.reporter_->report(f, sinks);
}

void VexloOperationManagerEnd::stopProgressChannel(const std::string& operation, const std::string& progressType) {
  m_.onQueue([&] {
    State& s = *m_.state_;
    s.preparingListTimer = false;
    ++s.preparingListGeneration;
    if (!m_.services_.channelForProfile) return;
    const auto channel = m_.services_.channelForProfile(m_.controller_.profile());
    if (!channel) return;
    const auto user = m_.controller_.UserObject();
    channel->replacePendingProgressItems(
        remoteProgressStopItem(operation, user ? user->UserName() : s.remoteUserName, progressType));
  });
}

void VexloOperationManagerEnd::interactivePreparingList(const PreparingList& info) {
  m_.onQueue([&] {
    State& s = *m_.state_;
    if (!s.isRestore && s.gatheringDone) {
      s.preparingListTimer = false;
      ++s.preparingListGeneration;
      return;
    }
    if (!m_.services_.channelForProfile) return;
    const auto channel = m_.services_.channelForProfile(info.profileName);
    if (!channel) return;
    channel->appendProgressItem(remoteProgressPreparingItem(info.opType, info.userName, info.pType));
  });
}

}  // namespace tarsel
