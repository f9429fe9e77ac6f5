/*
 * Plays an operation without touching files: the starting thread loops over a planned number of
 * made-up names, waits one step before each and reports progress to the delegate as it goes.
 * Pause, resume and stop set flags under the mutex and wake the loop through the condition
 * variable. The delegate is called with the mutex released, so it may call back into these
 * methods.
 */
#include "daemon/operations/StandInOperationManager.h"

#include <string>

#include "daemon/operations/TarselCoreOperationStatsModel.h"

namespace tarsel {

StandInOperationManager::StandInOperationManager(Kind kind, Clock& clock, Plan plan)
    : kind_(kind), clock_(clock), plan_(plan), lastProgress_(Value::Dictionary{}) {}

void StandInOperationManager::setControllerDelegate(std::weak_ptr<TarselCoreOperationManagerProtocols> delegate) {
  delegate_ = std::move(delegate);
}

void StandInOperationManager::startOperationExecutionWithDetails(const Value&) {
  if (auto d = delegate_.lock()) d->operationDidStart();
  bool cancelled = false;
  std::uint64_t moved = 0;
  for (int i = 1; i <= plan_.files && !cancelled; ++i) {
    {
      std::unique_lock lock(mu_);
      // A stop ends the step early; a pause does not, and is waited out below.
      clock_.waitFor(lock, cv_, plan_.step, [this]() TARSEL_REQUIRES(mu_) { return cancelled_; });
      // Paused: no file moves until resume or stop (an event, not an interval).
      cv_.wait(lock, [this]() TARSEL_REQUIRES(mu_) { return !paused_ || cancelled_; });
      cancelled = cancelled_;
    }
    if (cancelled) break;
    const std::string name = "/stand-in/file-" + std::to_string(i);
    Value progress = Value::makeDictionary({{"filename", Value(name)},
                                            {"filesize", Value("1 KB")},
                                            {"fileTransferedStatus", Value("Done")},
                                            {"tansferMode", Value("[Full Backup]")},
                                            {"percentage", Value(100)}});
    {
      // Stored before the report, so a delegate that asks for the last progress during the
      // callback gets this file.
      std::lock_guard lock(mu_);
      lastProgress_ = progress;
    }
    ++moved;
    if (auto d = delegate_.lock()) {
      d->operationDidReceiveSuccessFileData(progress);
      // Comes with the last planned file, so a run stopped earlier does not report it.
      if (i == plan_.files) d->operationDidCompleteEngineFileGeneration();
    }
  }
  TarselCoreOperationStatsModel stats;
  // Stopped after 3 of 10 files, the run reports 10 considered, 3 successful, 3072 bytes and
  // status 3.
  stats.setFileCountConsideredForEngine(static_cast<std::uint64_t>(plan_.files));
  // Every file reported counts as transferred, 1 KB each.
  stats.setFileCountSuccessForEngine(moved);
  stats.setTotalBackedUpFileSizeForEngine(moved * 1024);
  if (auto d = delegate_.lock()) d->operationDidCompleteWithStatus(cancelled ? 3 : 0, TarselOperationCompletionData{stats});
}

void StandInOperationManager::pauseOperation() {
  std::lock_guard lock(mu_);
  paused_ = true;
  cv_.notify_all();
}

void StandInOperationManager::resumeOperation() {
  std::lock_guard lock(mu_);
  paused_ = false;
  cv_.notify_all();
}

void StandInOperationManager::cancelOperation() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

Value StandInOperationManager::getLastProgressDictionary() const {
  std::lock_guard lock(mu_);
  return lastProgress_;
}

}  // namespace tarsel
