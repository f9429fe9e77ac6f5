/*
 * Admits, tracks and finishes backup and restore operations for cloud accounts. A start request is
 * checked, given a free slot under mu_, written to the current-jobs file and then handed to its
 * controller outside the lock. When the controller reports completion, its job record and slot
 * entry are removed and a request parked for that slot is started. The slot map and the parked map
 * share mu_, while slotFreed_ wakes starts blocked on a busy slot. The order register, record,
 * begin matters, because a completion may arrive as soon as the controller begins. Lookups and the
 * sleep handling work on shared pointers copied out under the lock.
 */
#include "daemon/operations/TarselCoreOperationsCoordinator.h"

#include "daemon/operations/OperationRequest.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/users/AccountFiles.h"

#include <unistd.h>

namespace tarsel {

namespace {

// A service of a layer this daemon does not contain yet: the step is traced as skipped.
void hookMissing(const char* name) { interactiveTrace(std::string(name) + " skipped: not part of this daemon yet"); }

// The text serves the trace only; routing compares the numeric start type. Any value outside the
// three named cases gets the last label.
std::string startTypeName(std::int64_t startType) {
  switch (startType) {
    case InteractiveStartType: return "InteractiveStartType";
    case ScheduleStartType: return "ScheduleStartType";
    case VexloCDPStartType: return "Vexlo CDPStartType";
    default: return "CDPDedupStartType";
  }
}

}  // namespace

// services_ is filled here and not reassigned afterwards, which is why the methods read it without
// holding mu_.
TarselCoreOperationsCoordinator::TarselCoreOperationsCoordinator(Services services) : services_(std::move(services)) {}

std::string TarselCoreOperationsCoordinator::getOpStringForOpType(std::int64_t type) {
  return slotForOperationType(type);
}

// ---------------------------------------------------------------------------
// Start

bool TarselCoreOperationsCoordinator::startCoreOperationWithDetails(const OperationStartRequest& request,
                                                                    SlotWait wait, bool* slotTaken) {
  interactiveTrace("Start Core Operation with type: " + startTypeName(request.start()));
  // The CDP path has waiting rules of its own, so `wait` and `slotTaken` have no effect there and
  // `*slotTaken` keeps the caller's value.
  if (request.start() == CDPDedupStartType) return startCDPInteractiveOperationWithOperationDetails(request);
  return startInteractiveOperationWithOperationDetails(request, wait, slotTaken);
}

// Starts a request once its slot is free. Only a backup may wait for the slot; a restore goes
// straight to the final check and is refused if the slot is busy. `*slotTaken` is written only for
// a backup refused under SlotWait::None, so the caller must initialise it and cannot read it as a
// general reason for failure.
bool TarselCoreOperationsCoordinator::startInteractiveOperationWithOperationDetails(
    const OperationStartRequest& request, SlotWait wait, bool* slotTaken) {
  if (auto complete = request.checkStart(); !complete.isOk()) {
    interactiveTrace("Rejected start request " + request.toValue().toJson() + " : " + complete.message());
    return false;
  }
  const std::string& user = request.userName;
  const std::string slot = request.slot();
  MutexLock lock(mu_);
  if (slotController(user, slot) && request.isBackup()) {
    // The timer needs the owner's main queue. Without an owner a Timer request falls through to
    // the blocking wait below.
    if (wait == SlotWait::Timer && services_.owner) {
      // A backup waits for its slot: tried again up to three times, one second
      // apart, without holding the caller meanwhile.
      lock.unlock();
      retryForSlot(request, 3);
      // True here means the request was taken to wait, not that it started; a later refusal shows
      // up only in the trace.
      return true;
    }
    if (wait == SlotWait::None) {
      lock.unlock();
      if (slotTaken) *slotTaken = true;
      traceSlotBusy(request);
      return false;
    }
    // Waits in up to three rounds of one second, with the slot condition checked again after each.
    // A slot freed after 1.4 s is seen in the second round: slotFreed_ is notified, the predicate
    // holds and the loop ends without a third wait.
    for (int i = 0; i < 3 && slotController(user, slot); ++i)
      services_.clock->waitFor(lock.native(), slotFreed_, std::chrono::seconds(1),
                            [&]() TARSEL_REQUIRES(mu_) { return !slotController(user, slot); });
  }
  // Catches both a restore that found its slot busy and a backup whose waits ran out. This check
  // and registerLocked run under one hold of mu_, so two starts cannot both claim the slot.
  if (slotController(user, slot)) {
    lock.unlock();
    traceSlotBusy(request);
    return false;
  }
  const ControllerPtr controller = registerLocked(request);
  // The lock must go before admit, which calls into the controller and takes mu_ itself when
  // set-up is refused.
  lock.unlock();
  return admit(request, controller);
}

// Chains single timer tasks instead of looping. Starting with 3, the tries run about 1, 2 and 3
// seconds after the request with triesLeft at 3, 2 and 1; the last one traces the refusal. The
// request is captured by value because the caller's object may be gone when the task runs.
void TarselCoreOperationsCoordinator::retryForSlot(const OperationStartRequest& request, int triesLeft) {
  // The coordinator outlives the daemon's main queue, which drops the tries
  // not due yet when it ends.
  services_.owner->postToMainAfter(std::chrono::seconds(1), [this, request, triesLeft] {
    // A freed slot does not bring the try forward, and nothing reserves the slot for the waiting
    // backup: another start may take it between two tries.
    MutexLock lock(mu_);
    if (slotController(request.userName, request.slot())) {
      lock.unlock();
      if (triesLeft > 1) retryForSlot(request, triesLeft - 1);
      else traceSlotBusy(request);
      return;
    }
    // The caller got its answer long ago, so the result of admit has nobody to go to and is
    // dropped on purpose.
    const ControllerPtr controller = registerLocked(request);
    lock.unlock();
    (void)admit(request, controller);
  });
}

void TarselCoreOperationsCoordinator::traceSlotBusy(const OperationStartRequest& request) {
  interactiveTrace(fillPlaceholders("Cannot start operation with details : %@ , as already an operation exist",
                         {request.toValue().toJson()}));
}

// Starts a timer-driven CDP request without ever waiting for the slot. A busy slot parks the
// request, which counts as taken (true). If the slot already has a parked request, that one is
// kept and the new one is dropped (false).
bool TarselCoreOperationsCoordinator::startCDPInteractiveOperationWithOperationDetails(
    const OperationStartRequest& request) {
  if (auto complete = request.checkStart(); !complete.isOk()) {
    interactiveTrace("Rejected start request " + request.toValue().toJson() + " : " + complete.message());
    return false;
  }
  const std::string& user = request.userName;
  const std::string slot = request.slot();
  MutexLock lock(mu_);
  if (slotController(user, slot)) {
    std::string line = "Cannot start dedup cdp operation as already an operation for same user going";
    auto parked = pendingOperations_.find(user);
    if (parked != pendingOperations_.end() && parked->second.count(slot)) {
      // The text is copied out while mu_ is held, because another thread may erase the parked
      // entry as soon as the lock is released.
      const std::string existing = parked->second.at(slot).toValue().toJson();
      lock.unlock();
      interactiveTrace(line);
      interactiveTrace(fillPlaceholders(
          "Not adding dedup cdp operation in pending operation as already an operation exist with same user "
          "operation details %@ ",
          {existing}));
      return false;
    }
    parkLocked(user, slot, request);
    lock.unlock();
    interactiveTrace(line);
    interactiveTrace("Added dedup cdp operation in pending operation");
    return true;
  }
  // The request's own slot is known to be empty here, so this finds a controller only when the
  // request belongs to a slot other than "Backup". A backup running for the same profile then
  // drops the request without parking it; a backup of another profile does not stop it.
  const ControllerPtr backup = slotController(user, "Backup");
  if (backup && backup->profileName() == request.profile()) {
    lock.unlock();
    interactiveTrace("Skipping CDP Timer backup as backup is running already");
    return false;
  }
  const ControllerPtr controller = registerLocked(request);
  lock.unlock();
  return admit(request, controller);
}

// The caller must have seen the slot empty under the same hold of mu_, since the assignment would
// replace a controller already there. When no controller can be made, the slot stays untouched and
// null is returned.
TarselCoreOperationsCoordinator::ControllerPtr TarselCoreOperationsCoordinator::registerLocked(
    const OperationStartRequest& request) {
  ControllerPtr controller = services_.owner ? services_.owner->makeController(request) : nullptr;
  // Registered before its manager thread exists: a fast completion finds it.
  if (controller) userOperationControllers_[request.userName][request.slot()] = controller;
  return controller;
}

// Carries a registered request through to its controller and undoes the registration if set-up
// refuses it. Returns true only when the controller accepted the request.
bool TarselCoreOperationsCoordinator::admit(const OperationStartRequest& request, const ControllerPtr& controller) {
  const std::string user = request.userName;
  const auto type = request.type();
  const std::string slot = request.slot();
  // Nothing was registered or recorded for a null controller, so there is nothing to undo.
  if (!controller) {
    interactiveTrace("No controller for request " + request.toValue().toJson());
    return false;
  }
  // The record is written before the controller begins. A fast operation could otherwise complete
  // first, find no record to remove, and leave behind one that no running operation owns.
  addCurrentJob(request);
  if (request.start() == CDPDedupStartType)
    interactiveTrace(fillPlaceholders("--------------------Initate CDP Timer backup for user: %@---------------------------",
                           {user}));
  else
    interactiveTrace(fillPlaceholders("------------------Starting Operation With type %@-----------------------",
                           {detailedTypeName(request.detailed())}));
  if (controller->beginOperationWithDetails(request)) return true;
  // Set-up refused the request: the operation never ran.
  {
    // The slot is cleared only if it still holds this very controller, because another start may
    // have taken it since. The caller's pointer keeps the object alive, so erasing the entry does
    // not destroy it under the lock.
    MutexLock again(mu_);
    auto& slots = userOperationControllers_[user];
    if (auto it = slots.find(slot); it != slots.end() && it->second == controller) slots.erase(it);
  }
  removeCurrentJob(user, request.detailed());
  slotFreed_.notify_all();
  // A request may have been parked while set-up was running. No completion follows a refused
  // set-up on this path, so the parked request is picked up here.
  checkForAnyPendingOperationForUser(user, type);
  return false;
}

// Overwrites whatever was parked in the slot. The CDP path looks for a parked request first, so
// only the restart path replaces one.
void TarselCoreOperationsCoordinator::parkLocked(const std::string& user, const std::string& slot,
                                                 const OperationStartRequest& request) {
  // One parked request per account and slot: parking a restore keeps a parked backup.
  pendingOperations_[user][slot] = request;
}

// Restarts an operation whose predecessor was cancelled but may still be winding down. With the
// slot busy the request is parked and true is returned; `wait` and `slotTaken` count only when the
// slot is already free. A parked request goes through checkStart when it is finally started, not
// here.
bool TarselCoreOperationsCoordinator::startOperationOncePreviousCancelledOperationCompletesWithDetails(
    const OperationStartRequest& request, SlotWait wait, bool* slotTaken) {
  const std::string& user = request.userName;
  const std::string slot = request.slot();
  {
    // Check and parking share one hold of mu_. Completion empties the slot under the same mutex
    // and looks for parked requests afterwards, so a request parked here is found by that look.
    MutexLock lock(mu_);
    if (slotController(user, slot)) {
      parkLocked(user, slot, request);
      interactiveTrace(fillPlaceholders("Cannot restart Intercative backup operation as previous backup still not complemeted So "
                             "adding into pending operation with data %@",
                             {request.toValue().toJson()}));
      return true;
    }
  }
  interactiveTrace(fillPlaceholders("Restarting Intercative backup operation as previous one cancelled with data %@",
                         {request.toValue().toJson()}));
  return startInteractiveOperationWithOperationDetails(request, wait, slotTaken);
}

// ---------------------------------------------------------------------------
// Control

void TarselCoreOperationsCoordinator::stopCoreOperationWithDetails(const OperationStartRequest& request) {
  // The local shared pointer keeps the controller alive during the call even if a completion
  // empties the slot meanwhile. Only the running operation is told to stop; a parked request stays
  // parked and starts after the completion.
  const auto controller = getOperationControllerForUser(request.userName, request.type());
  if (controller) controller->cancelOperationWithDetails(request);
}

void TarselCoreOperationsCoordinator::pauseResumeCoreOperationWithPauseState(bool pause,
                                                                             const OperationStartRequest& request) {
  const auto controller = getOperationControllerForUser(request.userName, request.type());
  if (controller) controller->pauseResumeOperationWithPauseState(pause, request);
}

void TarselCoreOperationsCoordinator::processPreScheduleOperationCompletionWithData(const Value& data) {
  if (!services_.scheduler) {
    hookMissing("resetSchedulerPlistAfterScheduleOperationWithDetails");
    hookMissing("resetSchedulerFlagOnScheduleOperationCompletion");
    return;
  }
  services_.scheduler->resetSchedulerPlistAfterScheduleOperation(data);
  // The job ends for the scheduler here, before its logs go into the user's
  // files: nothing a user does to those files (a lock held, a slow disk)
  // keeps the scheduler from the next job, his own or another user's.
  services_.scheduler->resetSchedulerFlagOnScheduleOperationCompletion();
}

void TarselCoreOperationsCoordinator::scheduleOperationCompletedWithData(const Value& data) {
  if (services_.scheduler) services_.scheduler->scheduleOperationCompleted(data);
  else hookMissing("scheduleOperationCompletedWithDetails");
}

// ---------------------------------------------------------------------------
// Completion

void TarselCoreOperationsCoordinator::softLinkFollowUp(const ControllerPtr& controller, const std::string& user) {
  // The flag file sits in the account's own folder, whose path comes from the "RootUserFolder"
  // pattern filled in with the account name.
  const std::string path =
      standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user}) + "/tempSoftLink.plist");
  const auto flag = AccountFiles::readDictionary(path);
  // A missing file or a zero flag ends the follow-up and leaves the file as it is. Past this point
  // the file is deleted whichever branch runs, so one flag leads to one follow-up at most.
  if (!flag || flag->integerFor("isSoftLinkPresent", 0) == 0) return;
  // The failure is recognised by its exact text, so rewording the message where it is set would
  // send the case into the rebuild branch below.
  if (controller && controller->errorText() == "Connection Failed. Unable to connect to the server. Try later") {
    interactiveTrace(fillPlaceholders("---------Received Network retry for user: %@----------", {user}));
  } else if (controller && services_.backupCompletion) {
    services_.backupCompletion->recreateRepoDBPostBackupCompletion(controller->profileName());
  } else if (controller) {
    hookMissing("recreateRepoDBPostBackupCompletionWithProfile");
  }
  ::unlink(path.c_str());
}

// Finishes an operation in a fixed order. The controller is fetched first, because its profile and
// detailed type are needed after it has left the slot. Parked requests come last, since a parked
// start needs the slot to be empty.
void TarselCoreOperationsCoordinator::operationCompletedWithOperationType(std::int64_t operationType,
                                                                          const std::string& user) {
  const std::string slot = slotForOperationType(operationType);
  ControllerPtr controller;
  {
    MutexLock lock(mu_);
    controller = slotController(user, slot);
  }
  softLinkFollowUp(controller, user);
  if (controller) removeCurrentJob(user, controller->runningDetailedType());
  // A scheduled job has already ended for the scheduler, before its logs
  // (processPreScheduleOperationCompletionWithData).
  removeOperationControllerForUser(user, slot);
  // Applies only to an online backup of an account whose type is known and not 0. The slot is
  // already free, so another start may occupy it while the changes are applied.
  if (controller && slot == "Backup" && controller->runningDetailedType() == OnlineBackupOp &&
      services_.accountTypes && services_.accountTypes->typeOfUser(user) != 0) {
    if (services_.backupCompletion) services_.backupCompletion->applyContinuousChanges(user, controller->profileName());
    else hookMissing("performCDPOperationOnBackupOrEnumerationCompletion");
  }
  checkForAnyPendingOperationForUser(user, operationType);
}

void TarselCoreOperationsCoordinator::removeOperationControllerForUser(const std::string& user,
                                                                       const std::string& slot) {
  interactiveTrace(fillPlaceholders("---------Operation: %@ Completed and removed from controller for user: %@----------",
                         {slot, user}));
  ControllerPtr released;  // destroyed outside the lock
  {
    MutexLock lock(mu_);
    auto it = userOperationControllers_.find(user);
    if (it != userOperationControllers_.end()) {
      auto s = it->second.find(slot);
      if (s != it->second.end()) {
        released = std::move(s->second);
        it->second.erase(s);
      }
    }
  }
  // Notified even if the slot was already empty; waiters test their condition again, so an extra
  // wake-up does no harm.
  slotFreed_.notify_all();
}

// Takes the parked request out of the map under the lock before starting it, so two threads
// arriving together cannot start it twice. Only the slot of `type` is looked at: a finished
// restore does not release a parked backup.
void TarselCoreOperationsCoordinator::checkForAnyPendingOperationForUser(const std::string& user,
                                                                         std::int64_t type) {
  const std::string slot = slotForOperationType(type);
  std::optional<OperationStartRequest> request;
  {
    MutexLock lock(mu_);
    auto it = pendingOperations_.find(user);
    if (it == pendingOperations_.end()) return;
    auto s = it->second.find(slot);
    if (s == it->second.end()) return;
    request = std::move(s->second);
    it->second.erase(s);
    if (it->second.empty()) pendingOperations_.erase(it);
  }
  interactiveTrace(fillPlaceholders("check For Any Pending Operation Fo rUser : Starting Intercative Backup as previous "
                         "Intercative backup stopped  for detail : %@",
                         {request->toValue().toJson()}));
  // The task holds its own copy of the request because it may run after this method returns.
  // Should another start take the slot first, a CDP request is parked again, a backup gets its
  // timed tries and a restore is refused.
  auto start = [this, request = *request] {
    if (request.start() == CDPDedupStartType)
      startCDPInteractiveOperationWithOperationDetails(request);
    else
      startInteractiveOperationWithOperationDetails(request, SlotWait::Timer, nullptr);
  };
  if (services_.owner) services_.owner->postToMain(start);
  else start();
}

// ---------------------------------------------------------------------------
// Current-jobs file

void TarselCoreOperationsCoordinator::addCurrentJob(const OperationStartRequest& request) {
  // Records are appended without looking for duplicates, so an account can hold several of the
  // same detailed type. Each completion takes away one.
  updateCurrentJobs(request.userName, [&](Value& list) {
    using namespace request_keys;
    list.push(Value::makeDictionary({{kProfileName, Value(request.profile())},
                                     {kOperationDetailedType, Value(static_cast<std::int64_t>(request.detailed()))},
                                     {kOperationStartType, Value(static_cast<std::int64_t>(request.start()))},
                                     {kOperationType, Value(static_cast<std::int64_t>(request.type()))}}));
  });
}

void TarselCoreOperationsCoordinator::removeCurrentJob(const std::string& user, std::int64_t detailed) {
  updateCurrentJobs(user, [&](Value& list) {
    auto& records = list.array();
    for (auto it = records.begin(); it != records.end(); ++it) {
      // A record without the field reads as -1, so it is passed over when a real type is being
      // removed.
      const auto recorded = it->integerFor(request_keys::kOperationDetailedType, -1);
      // The Wi-Fi rule works one way only: finishing LocalBackupWifiOp may take a LocalBackupOp
      // record, whichever of the two comes first in the list, but finishing LocalBackupOp leaves
      // Wi-Fi records alone.
      if (recorded == detailed || (detailed == LocalBackupWifiOp && recorded == LocalBackupOp)) {
        records.erase(it);
        // Erasing invalidates the iterator, and one finished operation accounts for one record, so
        // the loop must stop here.
        break;
      }
    }
  });
}

// Runs `change` on a copy of the account's list and writes the result back in the layout it was
// found in. Without a jobs file or an account name, `change` is not called.
void TarselCoreOperationsCoordinator::updateCurrentJobs(const std::string& user,
                                                        const std::function<void(Value&)>& change) {
  if (!services_.currentJobs) return;
  if (user.empty()) return;
  auto status = services_.currentJobs->update([&](Value& file) {
    Value* entry = file.get(user);
    // Beside the desktop application's job map the records live under its
    // member "coreOperations"; alone they are the account's value itself.
    const bool jobMap = entry && entry->isDictionary();
    // A missing account, or a value of an unexpected kind, counts as an empty list, so the first
    // record pushed creates the entry.
    Value list(Value::Array{});
    if (jobMap) {
      if (const Value* inner = entry->get("coreOperations"); inner && inner->isArray()) list = *inner;
    } else if (entry && entry->isArray()) {
      list = *entry;
    }
    change(list);
    if (jobMap) {
      // Empty containers are not left in the file. For a map holding "coreOperations" with one
      // record beside another member, removing the record drops only "coreOperations"; if it was
      // the sole member, the whole account entry goes too.
      if (list.size() == 0) entry->erase("coreOperations");
      else entry->set("coreOperations", list);
      if (entry->size() == 0) file.erase(user);
    } else if (list.size() == 0) {
      file.erase(user);
    } else {
      file.set(user, list);
    }
  });
  // A failed update is only traced; the operation it describes carries on.
  if (!status.isOk()) interactiveTrace("Current jobs file: " + status.message());
}

// ---------------------------------------------------------------------------
// Sleep and wake

bool TarselCoreOperationsCoordinator::didWakeSystemOnDate(Clock::WallTime date) {
  return services_.power && services_.power->scheduleWake(date);
}

// Looks for a running backup whose account has "SleepWakeupModeKey" set in the settings of the Mac
// profile it runs for. The first match schedules a wake-up and ends the search. A profile without
// a known home, or without settings for the account, is passed over.
bool TarselCoreOperationsCoordinator::shouldPreventSleepForOngoingInteractiveOperation() {
  for (const auto& controller : getAllBackupOperationController()) {
    const auto home = services_.accounts ? services_.accounts->homeOf(controller->profileName()) : std::nullopt;
    if (!home) continue;
    const auto settings =
        AccountFiles::readDictionary(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {*home}));
    const Value* mine = settings ? settings->get(controller->requestUserName()) : nullptr;
    if (!mine || !mine->boolFor("SleepWakeupModeKey", false)) continue;
    // With sleep announced at 12:00:00 the wake-up is asked for at 12:00:40. The outcome is traced
    // but does not change the answer, which stays true.
    const bool woke = didWakeSystemOnDate(services_.clock->now() + std::chrono::seconds(40));
    interactiveTrace(fillPlaceholders("Waking system due to ongoing interactive backup operation %@", {woke ? "1" : "0"}));
    return true;
  }
  return false;
}

// On WillSleep the checks go by priority: an ongoing scheduled operation, then a running backup,
// and only if neither claims the sleep is a wake-up set for the next scheduled one.
// PowerEvent::Other does nothing.
void TarselCoreOperationsCoordinator::manageSystemSleepForCoreOperationsForNotification(PowerEvent event) {
  if (event == PowerEvent::WillSleep) {
    if (!services_.scheduler)
      hookMissing("shouldPreventSystemSleepForOngoingScheduleOperation");
    else if (services_.scheduler->shouldPreventSystemSleepForOngoingScheduleOperation())
      return;
    if (shouldPreventSleepForOngoingInteractiveOperation()) return;
    if (services_.scheduler) services_.scheduler->wakeSystemForUpcomingScheduleOperation();
    else hookMissing("wakeSystemForUpcomingScheduleOperation");
  } else if (event == PowerEvent::DidWake) {
    if (services_.scheduler) services_.scheduler->resetScheduledSleep();
    else hookMissing("resetScheduledSleep");
  }
}

// ---------------------------------------------------------------------------
// Lookups

TarselCoreOperationsCoordinator::ControllerPtr TarselCoreOperationsCoordinator::slotController(
    const std::string& user, const std::string& slot) const {
  // Uses find instead of operator[], so asking about an unknown account adds no empty entry. Null
  // stands for both an unknown account and an empty slot.
  auto it = userOperationControllers_.find(user);
  if (it == userOperationControllers_.end()) return nullptr;
  auto s = it->second.find(slot);
  return s == it->second.end() ? nullptr : s->second;
}

// The result is a snapshot: the operation may finish right after the lock is released, but the
// returned pointer keeps the controller usable.
TarselCoreOperationsCoordinator::ControllerPtr TarselCoreOperationsCoordinator::getOperationControllerForUser(
    const std::string& user, std::int64_t type) const {
  MutexLock lock(mu_);
  return slotController(user, slotForOperationType(type));
}

// Answers for the slot, not the exact type. While an operation of type 1 runs, asking about type 0
// also gives true, as both share the "Backup" slot.
bool TarselCoreOperationsCoordinator::doesOperationExistForUser(const std::string& user, std::int64_t type) const {
  return getOperationControllerForUser(user, type) != nullptr;
}

bool TarselCoreOperationsCoordinator::doesOperationExistForUser(const std::string& user, std::int64_t type,
                                                                const std::string& profile) const {
  const auto c = getOperationControllerForUser(user, type);
  return c && c->profileName() == profile;
}

// Unlike doesOperationExistForUser, this compares the exact type: with type 1 running, asking
// about type 0 gives false.
bool TarselCoreOperationsCoordinator::isOperationRunning(const std::string& user, std::int64_t type) const {
  const auto c = getOperationControllerForUser(user, type);
  return c && c->OperationType() == type;
}

std::optional<Value> TarselCoreOperationsCoordinator::currentOperationDetailsForUser(const std::string& user,
                                                                                     std::int64_t type,
                                                                                     const std::string& profile) const {
  const auto c = getOperationControllerForUser(user, type);
  if (!c || c->profileName() != profile) return std::nullopt;
  // Reports OperationDetailedType(), whereas completion matches job records by
  // runningDetailedType(); the two accessors should not be swapped without checking both uses.
  return Value::makeDictionary({{request_keys::kOperationDetailedType, Value(c->OperationDetailedType())}});
}

std::optional<Value> TarselCoreOperationsCoordinator::getDetailsOfOngoingOperationForUser(const std::string& user,
                                                                                          std::int64_t type) const {
  const auto c = getOperationControllerForUser(user, type);
  if (!c) return std::nullopt;
  return Value::makeDictionary({{"profile", Value(c->profileName())},
                                {"startType", Value(c->operationStartType())},
                                {"detailedType", Value(c->runningDetailedType())}});
}

TarselCoreOperationsCoordinator::ControllerPtr TarselCoreOperationsCoordinator::getBackupOpControllerForUser(
    const std::string& user, const std::string& profile) const {
  const auto c = getOperationControllerForUser(user, OnlineBackup);
  return (c && c->profileName() == profile) ? c : nullptr;
}

std::vector<TarselCoreOperationsCoordinator::ControllerPtr>
TarselCoreOperationsCoordinator::getAllBackupOperationController() const {
  // Only the pointers are copied under the lock, so callers can query the controllers, or read
  // files for them, without holding up starts and completions.
  MutexLock lock(mu_);
  std::vector<ControllerPtr> all;
  for (const auto& [user, slots] : userOperationControllers_)
    if (auto it = slots.find("Backup"); it != slots.end()) all.push_back(it->second);
  return all;
}

std::vector<TarselCoreOperationsCoordinator::ControllerPtr>
TarselCoreOperationsCoordinator::getAllOperationController() const {
  MutexLock lock(mu_);
  std::vector<ControllerPtr> all;
  // The result is ordered by account name, with an account's backup ahead of its restore.
  for (const auto& [user, slots] : userOperationControllers_)
    for (const char* slot : {"Backup", "Restore"})
      if (auto it = slots.find(slot); it != slots.end()) all.push_back(it->second);
  return all;
}

std::optional<OperationStartRequest> TarselCoreOperationsCoordinator::pendingOperationForUser(
    const std::string& user, const std::string& slot) const {
  MutexLock lock(mu_);
  auto it = pendingOperations_.find(user);
  if (it == pendingOperations_.end()) return std::nullopt;
  auto s = it->second.find(slot);
  if (s == it->second.end()) return std::nullopt;
  // Returns a copy and leaves the request parked; only checkForAnyPendingOperationForUser takes it
  // out.
  return s->second;
}

}  // namespace tarsel
