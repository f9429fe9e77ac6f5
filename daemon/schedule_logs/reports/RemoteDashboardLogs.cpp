/*
 * Shows one operation's progress and status on the remote client of its profile. A thread repeats
 * the preparing item until the first accepted progress item or the end of the operation stops it;
 * progress items are then limited by time and percentage, and a stop item closes the sequence. The
 * stop flag, the last accepted time and percentage and the thread handle are shared under `mu_`,
 * which is released before any call to the client. The stop flag is never reset, so an object
 * serves a single operation.
 */
#include "daemon/schedule_logs/reports/RemoteDashboardLogs.h"

#include <cstdlib>
#include <stdexcept>

#include "daemon/schedule_logs/reports/BackupStatusPush.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/schedule_logs/reports/RemoteProgressRecord.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel {

namespace {

// A missing or null percentage counts as 0. Only the leading number of the text is read, so
// "45.5%" gives 45.5 and text without a leading number gives 0.
double percentageOf(const Value& record) {
  const Value* v = record.get("RemotePercentage");
  if (!v || v->isNull()) return 0;
  const std::string text = v->asString();
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

RemoteDashboardLogs::RemoteDashboardLogs(Services services, Facts facts)
    : services_(std::move(services)), facts_(std::move(facts)) {
  if (!services_.clock) throw std::invalid_argument("RemoteDashboardLogs needs a clock");
  if (!services_.dashboard) throw std::invalid_argument("RemoteDashboardLogs needs the remote dashboard");
}

// The preparing thread uses this object's members, so it is stopped before they are destroyed.
RemoteDashboardLogs::~RemoteDashboardLogs() { stopPreparing(); }

void RemoteDashboardLogs::operationTrace(const std::string& line) const {
  if (services_.operationTrace) services_.operationTrace(line);
  else remoteTrace(line);
}

std::string RemoteDashboardLogs::opType() const {
  return facts_.operationType == 2 || facts_.operationType == 3 ? "Restore" : "Backup";
}

std::string RemoteDashboardLogs::prgtype() const {
  return facts_.operationType == 2 || facts_.operationType == 3 ? "3" : "1";
}

// Only type 0 takes the default name: with profile "Home" it gives "Default BackupSet_Home".
std::string RemoteDashboardLogs::bkpSetName() const {
  return fillPlaceholders(facts_.operationType == 0 ? "Default BackupSet_%@" : "LocalBackupSet_%@", {facts_.profile});
}

// --- Preparing items ---

void RemoteDashboardLogs::startUpdatingRemoteWithPreparingFileList() {
  {
    // Starts the progress limit as well: the first progress item must come more than 5 s after
    // this point.
    MutexLock lock(mu_);
    lastUpdate_ = services_.clock->uptime();
    lastPercentage_ = 0;
  }
  sendRemotePreparingFileList();
  MutexLock lock(mu_);
  // Checked again because the lock was free during the send and a progress item may have ended the
  // preparing phase meanwhile. A second start finds the thread joinable and adds no other.
  if (stopPreparing_ || preparing_.joinable()) return;
  preparing_ = std::thread([this] { preparingLoop(); });
}

void RemoteDashboardLogs::preparingLoop() {
  for (;;) {
    {
      MutexLock lock(mu_);
      // Waits for one step or until the stop flag is set; a timeout leads to another item, a stop
      // ends the thread without waiting out the 10 s.
      const bool stopped = services_.clock->waitFor(lock.native(), cv_, kPreparingStep, [this] {
        mu_.assertHeld();
        return stopPreparing_;
      });
      if (stopped) return;
    }
    sendRemotePreparingFileList();
  }
}

void RemoteDashboardLogs::sendRemotePreparingFileList() {
  {
    MutexLock lock(mu_);
    if (stopPreparing_) return;
  }
  auto channels = services_.dashboard->channelsForProfile(facts_.profile);
  if (!channels) {
    remoteTrace("Pushing progress data Connected chanel not found");
    return;
  }
  channels->appendProgressItem(remoteProgressPreparingItem(opType(), facts_.userName, prgtype(), bkpSetName()));
}

void RemoteDashboardLogs::stopPreparing() {
  std::thread preparing;
  {
    MutexLock lock(mu_);
    // Set under the lock, so the preparing thread cannot miss the change between testing the flag
    // and going to sleep.
    stopPreparing_ = true;
    // Taking the handle out lets the join run without `mu_`, which the thread needs in order to
    // see the flag; joining under the lock could deadlock. A repeated call finds an empty handle
    // and has nothing to join.
    preparing.swap(preparing_);
  }
  cv_.notify_all();
  if (preparing.joinable()) {
    // A thread cannot join itself, so a call from the preparing thread detaches instead.
    if (preparing.get_id() == std::this_thread::get_id()) preparing.detach();
    else preparing.join();
  }
}

// --- Progress items ---

void RemoteDashboardLogs::sendRemoteOperationProgressWithData(const Value& data) {
  const Value* record = data.get("progressData");
  if (!record || !record->isDictionary()) return;
  const double percentage = percentageOf(*record);
  bool first = false;
  {
    MutexLock lock(mu_);
    const auto now = services_.clock->uptime();
    // After 40% was accepted at 100 s, an item at 105 s is dropped because the step must be
    // exceeded, 39% at 106 s is dropped as lower, and 40% at 106 s passes. Dropped items leave the
    // stored time and percentage alone.
    if (now - lastUpdate_ <= kProgressStep || percentage < lastPercentage_) {
      if (lastPercentage_ > percentage) remoteTrace("Push try 2 failed ");
      return;
    }
    // Recorded before the client is looked up, so an item that finds no client still uses up its
    // time slot.
    lastUpdate_ = now;
    lastPercentage_ = percentage;
    // True for one item at most, since the flag goes from false to true once.
    first = !stopPreparing_;
    stopPreparing_ = true;
  }
  // Wakes the preparing thread so that it ends now; it is joined later by stopPreparing.
  cv_.notify_all();
  auto channels = services_.dashboard->channelsForProfile(facts_.profile);
  if (!channels) {
    remoteTrace("Pushing progress data Connected chanel not found");
    return;
  }
  // The first item replaces the preparing items still waiting.
  if (first) channels->emptyPendingProgressItems();
  channels->appendProgressItem(remoteProgressRecord(*record, opType(), facts_.userName, prgtype(), bkpSetName()));
}

// --- The end ---

void RemoteDashboardLogs::completeUpdatingRemoteProgressChannel() {
  // The thread is normally joined before the stop item is queued, so no late preparing item can
  // follow it.
  stopPreparing();
  auto channels = services_.dashboard->channelsForProfile(facts_.profile);
  if (!channels) {
    remoteTrace("Push Conchannel not found ");
    return;
  }
  channels->replacePendingProgressItems(remoteProgressStopItem(opType(), facts_.userName, prgtype(), bkpSetName()));
}

void RemoteDashboardLogs::completeWithStatus(std::int64_t status) {
  completeUpdatingRemoteProgressChannel();
  if (shouldUpdateAccountDashboardLogs()) updateDashboardLogsWithProgress(0, status);
}

void RemoteDashboardLogs::createDashboardLogs() {
  if (facts_.logsUpdateType != 1) updateDashboardLogsWithProgress(1, 0);
}

bool RemoteDashboardLogs::shouldUpdateAccountDashboardLogs() const {
  // A status is held back only when all three hold: a skipped job's log, a service to ask, and a
  // running operation of the same account, type and profile.
  if (facts_.logsUpdateType != 1 || !services_.runningOperation) return true;
  if (!services_.runningOperation(facts_.userName, facts_.operationType, facts_.profile)) return true;
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(
      "[Schedule Backup Skip] Skipping sending dashboard status for skipped schedule backup as ongoing backup of same "
      "profile",
      true);
  return false;
}

void RemoteDashboardLogs::updateDashboardLogsWithProgress(std::int64_t inProgress, std::int64_t status) {
  // Restores and start type 2 send no dashboard status.
  if ((facts_.operationType != 0 && facts_.operationType != 1) || facts_.startType == 2) return;
  auto channels = services_.dashboard->channelsForProfile(facts_.profile);
  if (!channels) return;
  const auto serverTime = channels->serverTime();
  if (!serverTime || serverTime->empty()) return;
  // This file holds a final status that was not delivered. A new final status makes it outdated,
  // so it is removed before the new one is sent; an empty path turns off both removal and keeping.
  const std::string pending = backup_status_push::pendingStatusFile(facts_.userName);
  // Root's own file outside the homes: the daemon's rights, no link followed.
  if (inProgress != 1 && !pending.empty()) {
    if (Status s = ProfileFiles().removeFile(pending); !s.isOk())
      operationTrace("Last backup status not removed: " + s.message());
  }
  // This flow ends here: nothing is written to the pending file for it.
  if (channels->followsWebSocketFlow()) {
    channels->postBackupStatusToDashboard(
        createLastBackupStatusForDashboard(urlEncode::decrtyptServerTime(*serverTime), inProgress, status,
                                           facts_.operationType),
        inProgress == 1);
    return;
  }
  // The item carries the decrypted server time, while the request around it is built with the time
  // as the client gave it.
  const std::string item =
      backup_status_push::statusItemFor(inProgress, status, urlEncode::decrtyptServerTime(*serverTime));
  const std::string request = backup_status_push::statusRequestFor(
      facts_.userName, channels->machineId().value_or(""), facts_.profile, item, *serverTime);
  // The answer may come after this object is gone: it holds only values.
  auto trace = services_.operationTrace;
  channels->sendBackupStatusPush(request, [pending, item, inProgress, trace](bool delivered) {
    if (delivered) return;
    const std::string line = "Could not update Interactive backup status for remote manage ";
    if (trace) trace(line);
    else remoteTrace(line);
    // Only a final status is worth keeping; an undelivered "in progress" is dropped.
    if (inProgress == 1 || pending.empty()) return;
    const ProfileFiles rootFiles;
    // The parent folder is the path up to its last slash and must exist before the write.
    Status s = rootFiles.makeFolders(pending.substr(0, pending.find_last_of('/')));
    if (s.isOk()) s = rootFiles.writeAtomically(pending, item);
    if (!s.isOk()) remoteTrace("Last backup status not kept: " + s.message());
  });
}

std::string RemoteDashboardLogs::createLastBackupStatusForDashboard(const std::string& plainServerTime,
                                                                    std::int64_t inProgress, std::int64_t status,
                                                                    std::int32_t operationType) {
  std::string state;
  // With time "T", a finished online backup of status 2 gives "T_2_0" and a local backup in
  // progress gives "T_3_1". Any other progress value leaves the state empty, as in "T__0".
  if (inProgress == 1) state = "3";
  else if (inProgress == 0) state = std::to_string(status);
  return plainServerTime + "_" + state + (operationType == 0 ? "_0" : "_1");
}

}  // namespace tarsel
