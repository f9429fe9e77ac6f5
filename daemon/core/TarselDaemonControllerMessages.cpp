// TarselDaemonController: the handlers of the messages (MessageHandlerTable
// names the one of each message; the dispatcher hands it the checked
// messages) and of the messages the daemon core answers itself.
#include "daemon/core/DaemonNotifications.h"
#include "daemon/core/LocalDatabasePaths.h"
#include "daemon/core/MessageHandlerTable.h"
#include "daemon/core/MessageTable.h"
#include "daemon/core/ProductFolderModes.h"
#include "daemon/core/TarselDaemonController.h"
#include "daemon/core/UserFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

constexpr auto kSetPermissionDelay = std::chrono::seconds(5);
constexpr auto kFullDiskAccessDelay = std::chrono::seconds(1);
constexpr auto kCDPStartDelay = std::chrono::seconds(20);
constexpr auto kAccountSwitchDelay = std::chrono::seconds(5);
constexpr auto kSyncCheckDelay = std::chrono::seconds(2);
constexpr auto kAutoLoginRepeatWindow = std::chrono::seconds(10);

}  // namespace

// Handlers call this when the service they need was not wired in. It only leaves a trace line, so
// the sender gets no answer from here.
void TarselDaemonController::messageSkipped(const std::string& type, const char* service) {
  daemonTrace("Message " + type + ": not available in this program: " + std::string(service) + "; skipped");
}

// Entry point for received messages. The dispatcher calls back into this class: recordSignIn
// before its guard, handleMessage after it, and traceDispatch for each refusal it reports.
void TarselDaemonController::didReceiveIPCMessage(const Value& type, const Value& data,
                                                  const std::shared_ptr<MonitorConnection>& connection) {
  dispatcher_.dispatch(type, data, connection);
}

void TarselDaemonController::traceDispatch(const std::string& line) const { daemonTrace(line); }

// Starts the check of a sign-in that is not recorded yet. True means the message is held: `again`
// is kept and claimAnswered runs it once the account service has answered. False means nothing is
// held and the caller goes on at once, whether or not a check was started, as for root.
bool TarselDaemonController::recordSignIn(std::int32_t number, const Value& data, std::optional<uid_t> peer,
                                          std::function<void()> again) {
  switch (static_cast<DaemonMessage>(number)) {
    case DaemonMessage::PingMessage:
    case DaemonMessage::PingFromMonitor:
    case DaemonMessage::AutoLogin:
    case DaemonMessage::NormalLogin:
      break;
    default:
      return false;
  }
  if (!peer || !data.isDictionary()) return false;
  const std::string profile = data.stringFor("profileName");
  const std::string account = data.stringFor("tarselUserName");
  // Monitors ping repeatedly, so a profile already recorded with this account leaves here, before
  // its home folder is looked at or the account service is asked.
  if (profile.empty() || account.empty() || accountOfProfile(profile) == account) return false;
  // Only the profile's own user announces its sign-in (root may too); the
  // login details in its home hold the claim, and the account service must
  // confirm their password before the account is bound.
  if (*peer != 0) {
    auto entry = controllerServices_.accounts->byUid(*peer);
    if (!entry || entry->name != profile) return false;
  }
  auto home = homeOfProfile(profile);
  if (!home) return false;
  auto claim = ProfileAccounts::claimOf(profile, *home, account);
  if (!claim) {
    daemonTrace("Sign-in of " + account + " at profile " + profile + " not recorded: " + claim.status().context());
    return false;
  }
  // The key joins the profile and the credential, so a claim with other credentials has its own
  // entry and is not held back by the rest period of a refused one.
  const std::string key = profile + '\n' + claim->credential;
  // Root's messages pass the guard without a bound account: they never wait.
  const bool wait = *peer != 0;
  {
    MutexLock lock(mu_);
    // A claim still resting is not asked about again and its message is not held. Once the time is
    // reached the entry is erased and the claim goes through a fresh check.
    if (auto it = claimsNotConfirmed_.find(key); it != claimsNotConfirmed_.end()) {
      if (clock_->now() < it->second) return false;
      claimsNotConfirmed_.erase(it);
    }
    // The same claim is already with the account service, so no second request is sent. A user's
    // message joins the waiting list; root's goes on at once.
    if (auto it = claimsInCheck_.find(key); it != claimsInCheck_.end()) {
      if (wait) it->second.push_back(std::move(again));
      return wait;
    }
  }
  auto check = services_.accountCheck;
  if (!check) {
    daemonTrace("Sign-in of " + account + " at profile " + profile +
                " not recorded: no account service in this daemon to confirm it");
    return false;
  }
  {
    MutexLock lock(mu_);
    // Indexing creates the entry even when root's message adds nothing to it. The entry itself
    // marks the claim as being checked, which is what the lookup above tests.
    auto& waiting = claimsInCheck_[key];
    if (wait) waiting.push_back(std::move(again));
  }
  daemonTrace("Sign-in of " + account + " at profile " + profile + ": asking the account service to confirm it");
  DispatchQueue* queue = mainQueue_;
  auto alive = alive_;
  // The account service is asked on a background thread, with copies of everything it needs. The
  // answer goes back through the main queue, where the alive flag is tested before any member is
  // touched, since the controller may have gone away in the meantime.
  runInBackground([this, queue, alive, check, key, profile, claimed = *claim] {
    const auto verdict = check->confirm(claimed.account, claimed.password);
    queue->async([this, alive, key, profile, claimed, verdict] {
      if (alive->load()) claimAnswered(key, profile, claimed, verdict);
    });
  }, "AccountCredentialCheck");
  return wait;
}

// Runs on the main queue with the account service's answer. The outcome is stored first and the
// held messages run last: one that comes back through recordSignIn must find the new binding or
// the rest period, or it would start another check.
void TarselDaemonController::claimAnswered(const std::string& key, const std::string& profile,
                                           const ProfileAccounts::Claim& claim, AccountCredentialCheck::Verdict verdict) {
  // A refused or unanswered claim is not asked again for a while, so a
  // monitor's pings of it do not become a stream of requests.
  constexpr auto kRefusedClaimRest = std::chrono::minutes(10);
  constexpr auto kUnansweredClaimRest = std::chrono::minutes(1);
  const std::string what = "Sign-in of " + claim.account + " at profile " + profile;
  switch (verdict) {
    case AccountCredentialCheck::Verdict::Confirmed:
      if (auto st = profileAccounts_.bind(profile, claim); !st) daemonTrace(what + " not recorded: " + st.context());
      else daemonTrace(what + " recorded");
      break;
    case AccountCredentialCheck::Verdict::Refused: {
      daemonTrace(what + " not recorded: the account service refused its credentials");
      MutexLock lock(mu_);
      // A claim refused at 12:00 is asked again at 12:10 at the earliest; an unanswered one
      // already at 12:01, since the service may only have been out of reach.
      claimsNotConfirmed_[key] = clock_->now() + kRefusedClaimRest;
      break;
    }
    case AccountCredentialCheck::Verdict::Unanswered: {
      daemonTrace(what + " not recorded: the account service did not answer");
      MutexLock lock(mu_);
      claimsNotConfirmed_[key] = clock_->now() + kUnansweredClaimRest;
      break;
    }
  }
  // The list is moved out under the lock and run after its release, because handling a message can
  // take mu_ again, as handleAutoLogin does. Held messages run whatever the verdict was, so none
  // is lost.
  std::vector<std::function<void()>> waiting;
  {
    MutexLock lock(mu_);
    if (auto it = claimsInCheck_.find(key); it != claimsInCheck_.end()) {
      waiting = std::move(it->second);
      claimsInCheck_.erase(it);
    }
  }
  for (auto& message : waiting) message();
}

// Any name but the cancel command shows progress; the dispatcher passes only these two names and
// has already checked that root sent them.
void TarselDaemonController::handleScriptCommand(const std::string& type) {
  if (type == TarselApplication::kCancelBackupCommand) application_.handleCancelBackupCommand();
  else application_.handleShowProgressCommand();
}

// The number alone selects the handler. The result is dropped because the dispatcher has already
// asked MessageTable::isHandled.
void TarselDaemonController::handleMessage(std::int32_t number, const std::string& /*type*/, const Value& data,
                                           const std::shared_ptr<MonitorConnection>& connection) {
  (void)MessageHandlerTable::handle(*this, number, data, connection);
}

void TarselDaemonController::traceHandling(const std::string& line) const { daemonTrace(line); }

// ---------------------------------------------------------------------------
// The message table's handlers that hand the message on to a service

void TarselDaemonController::openProductFolderToMonitors() {
  // With an account name already set the folder is opened at once; otherwise the work is put off
  // by five seconds.
  if (!gTarselUserName().empty()) setPermission();
  else performAfterDelay(kSetPermissionDelay, [this] { setPermission(); });
}

// Here and in the handlers below, the member names differ between messages: "UserName" and
// "Profile" in this one, "tarselUserName" and "profileName" in others. Each handler must read the
// spelling its own message uses.
void TarselDaemonController::stopLocalBackupAndStartOnlineBackup(const Value& data) {
  if (services_.enumeration)
    services_.enumeration->stopLocalBackupAndStartOnlineBackup(data.stringFor("UserName"), data.stringFor("Profile"));
  else messageSkipped("StopLocalBackupAndRestartOnlineBackup", "file enumeration");
}

void TarselDaemonController::scheduleThrottleChanged(const Value& data) {
  if (services_.jobCommands) services_.jobCommands->bandwidthThrottleVaclueChange(data);
  else messageSkipped("ScThrottlechanged", "scheduled-job runner");
}

void TarselDaemonController::remoteManage(const Value& data) {
  if (!services_.remoteAccess) {
    messageSkipped("RemoteManage", "remote access");
    return;
  }
  // The job works on copies and the registry pointer and does not touch the controller, so it
  // needs no alive check. The registry must outlive it. Looking up the profile's channels is part
  // of the job too.
  auto remote = services_.remoteAccess;
  UserDS* registry = registry_;
  const std::string profileKey = data.stringFor("Profile");
  runInBackground([remote, registry, data, profileKey] {
    remote->invokeConnectedChannels(registry->connChannelForProfile(profileKey), data);
  }, "RemoteManage");
}

void TarselDaemonController::checkFullDiskAccess(const Value& data) {
  fullDiskAccessMessage("FullDiskAccess", data, true);
}

void TarselDaemonController::sendFullDiskAccessState(const Value& data) {
  fullDiskAccessMessage("FDAMessage", data, false);
}

// Shared by both full-disk-access messages: `check` chooses between testing the daemon's
// permission and sending the state to the monitor. `type` is used only to name the message in the
// skip trace.
void TarselDaemonController::fullDiskAccessMessage(const char* type, const Value& data, bool check) {
  // Full Disk Access came with macOS Mojave, so on older systems there is nothing to test or
  // report.
  if (!MVUtility::isMojaveOrLaterOS()) return;
  MVBackupProgressLogger::progressLogger().logAppInterfaceTrace("Recived 111 FullDiskAccess message in Daemon", true);
  if (!services_.serviceRequests) {
    messageSkipped(type, "controller service requests");
    return;
  }
  auto requests = services_.serviceRequests;
  performAfterDelay(kFullDiskAccessDelay, [requests, data, check] {
    if (check) requests->CheckFullDiskAccessPermissionOfDaemon(data);
    else requests->senndFDAMessageToMonitor(data);
  });
}

// Builds a new dictionary from the two names instead of passing the message on, so other members
// of the message do not reach the observers.
void TarselDaemonController::postLastActivity(const Value& data) {
  notifications_->post(kLogOperationStatusNotification,
                       Value::makeDictionary({{"UserName", Value(data.stringFor("userName"))},
                                              {"ProfileName", Value(data.stringFor("profileName"))},
                                              {"Type", Value("LastActivity")}}));
}

void TarselDaemonController::registerAlerts(const Value& data) {
  // The whole message is passed on, but on a copy, with "Type" set here so that a value sent by
  // the peer cannot replace it.
  Value details = data;
  details.set("Type", Value("RegisterAlerts"));
  notifications_->post(kLogOperationStatusNotification, details);
}

void TarselDaemonController::deleteFilesOfOperation(const Value& data) {
  if (services_.enumeration) services_.enumeration->deleteFilesDB(data);
  else messageSkipped("DeleteOperation", "file enumeration");
}

void TarselDaemonController::deleteFilesFromDatabase(const Value& data) {
  daemonTrace("DeleteFilesFromDB Received");
  // Only the exact text "Local" selects the local file database. Every other value, and a message
  // without a location, goes to the backup database.
  if (data.stringFor("Location") == "Local") {
    if (services_.localDatabase)
      services_.localDatabase->deleteRecordInLocalDB(Value::makeArray({Value("DeleteFilesFromDB"), data}));
    else messageSkipped("DeleteFilesFromDB", "local file database");
  } else if (services_.backupDatabase) {
    services_.backupDatabase->removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser(data.stringFor("UserName"),
                                                                                      data.stringFor("Profile"));
  } else {
    messageSkipped("DeleteFilesFromDB", "backup database");
  }
}

void TarselDaemonController::excludeSettingsChanged(const Value& data) {
  if (services_.enumeration) services_.enumeration->excludeSettingsChanged(data);
  else messageSkipped("ExcludeChanged", "file enumeration");
}

// A message without "DeviceInfo" still reaches the service, with an empty value in place of the
// details.
void TarselDaemonController::saveRootDeviceInfo(const Value& data) {
  if (services_.enumeration)
    services_.enumeration->saveDeviceInfoWithDict(data.get("DeviceInfo") ? *data.get("DeviceInfo") : Value());
  else messageSkipped("SaveRootDeviceInfo", "file enumeration");
}

void TarselDaemonController::performArchiveCleanup(const Value& data) {
  if (services_.enumeration) services_.enumeration->performArchiveCleanup(data);
  else messageSkipped("ArchiveCleanup", "file enumeration");
}

void TarselDaemonController::fireBackupTimer(const Value& data) {
  daemonTrace("FireBackupTimer Message Received = " + data.toJson(true));
  if (services_.enumeration) services_.enumeration->initiateBackupTimer(data);
  else messageSkipped("FireBackupTimer", "file enumeration");
}

void TarselDaemonController::resetBackupStatus(const Value& data) {
  if (services_.enumeration) services_.enumeration->resetBackupStatusForAllFilesForUserProfile(data);
  else messageSkipped("ResetBackupStatus", "file enumeration");
}

// Parses the message before anything is queued, so a bad frame is refused at once and the queued
// job owns a complete request. The queue is picked by account name, and that call is sequenced
// before the lambda moves the request away, so the name is still there to be read.
void TarselDaemonController::coreOperationRequest(const Value& data) {
  // The frame is read here, once; a malformed one goes no further.
  auto request = OperationStartRequest::fromValue(data);
  if (!request.isOk()) {
    daemonTrace("Refused clientCoreOperation " + data.toJson() + " : " + request.status().message());
    return;
  }
  if (auto core = services_.coreOperations)
    coreOperationQueueFor(request->userName)
        .async([core, request = std::move(request.value())] { core->receivedCoreOperationMessageWithDetails(request); });
  else messageSkipped("clientCoreOperation", "core operation pipeline");
}

// Gives each account a queue of its own, so a long request of one account does not hold up
// another's. The shared queue serves requests without an account name and new accounts once
// kMaxAccountQueues is reached; accounts that already have a queue keep it.
DispatchQueue& TarselDaemonController::coreOperationQueueFor(const std::string& account) {
  if (account.empty()) return coreOperationQueue_;
  MutexLock lock(accountQueuesMu_);
  auto it = accountOperationQueues_.find(account);
  if (it != accountOperationQueues_.end()) return *it->second;
  if (accountOperationQueues_.size() >= kMaxAccountQueues) return coreOperationQueue_;
  auto queue = std::make_unique<DispatchQueue>("core-operation-requests " + account, clock_);
  // The map holds pointers, so the returned reference stays valid when later accounts are added.
  // The lock is needed only for the lookup and the insertion, not while the caller uses the queue.
  return *accountOperationQueues_.emplace(account, std::move(queue)).first->second;
}

void TarselDaemonController::bandwidthThrottleChanged(const Value& data) {
  if (auto core = services_.coreOperations)
    coreOperationQueue_.async([core, data] { core->receivedBandwidthThrottleChangedMessageWithDetails(data); });
  else messageSkipped("bandwidthThrottleChanged", "core operation pipeline");
}

void TarselDaemonController::continuousProtectionTimer(const Value& data) {
  if (vexloCDPBackupController_) vexloCDPBackupController_->receivedCDPUpdateMessageWithDetails(data);
  else messageSkipped("CDPTimer", "continuous protection");
}

void TarselDaemonController::stopSizeCalculation() {
  if (services_.sizeCalculation) services_.sizeCalculation->StopSizeCalculationOfUIDisplay();
  else messageSkipped("StopSizeCalculation", "size calculation");
}

void TarselDaemonController::calculateSize(const Value& data) {
  if (services_.sizeCalculation)
    services_.sizeCalculation->CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(data.stringFor("tarselUserName"));
  else messageSkipped("CalculateSize", "size calculation");
}

// The backup database service creates the recreation job, and the registry records it under
// profile and account. When the service returns none, nothing is recorded.
void TarselDaemonController::recreateArchiveCleanupDatabase(const Value& data) {
  if (!services_.backupDatabase) {
    messageSkipped("RecreateArchiveCleanupDB", "backup database");
    return;
  }
  if (auto recreation = services_.backupDatabase->startArchiveCleanupDBRecreation(data, this))
    registry_->AddArchiveCleanupDBRecreateController(recreation, data.stringFor("ProfileName"),
                                                     data.stringFor("UserName"));
}

void TarselDaemonController::stopAllChannels(const Value& data) {
  if (!services_.remoteAccess) {
    messageSkipped("StopAllChannel", "remote access");
    return;
  }
  auto remote = services_.remoteAccess;
  const std::string userName = data.stringFor("UserName");
  // Both stops are in one job, so the connected channel is stopped before the admin channel and
  // the message handler does not wait for either.
  runInBackground([remote, userName] {
    remote->stopConnectedChannelForUser(userName);
    remote->stopAdminChannelForUser(userName);
  }, "StopAllChannel");
}

void TarselDaemonController::deduplicationState(const Value& data) {
  if (services_.serverDatabase) services_.serverDatabase->deduplicationCheckMethodWithDetails(data);
  else messageSkipped("DeduplicationState", "server file lists");
}

void TarselDaemonController::machineDeleted(const Value& data) {
  if (services_.remoteAccess)
    services_.remoteAccess->removeAllSettingFilesForUser(data.stringFor("tarselUserName"), false);
  else messageSkipped("MachineDelete", "remote access");
}

void TarselDaemonController::stopSync(const Value& data) {
  if (services_.serviceRequests)
    services_.serviceRequests->stopSyncForUser(data.stringFor("tarselUserName"), data.stringFor("profileName"));
  else messageSkipped("StopSync", "controller service requests");
}

// ---------------------------------------------------------------------------
// Handlers of this layer

void TarselDaemonController::setPermission() {
  const std::string root = applicationFilePathRoot();
  daemonTrace("Opening the application folder to the monitors: folders 0755, files readable, nothing writable by others");
  // The monitors are told only when the modes were really changed; after a failure the trace line
  // is the sole result.
  if (auto st = ProductFolderModes::openForMonitors(root); !st) {
    daemonTrace("SetPermisson: " + st.message());
    return;
  }
  messages_.toMonitors(Value::makeDictionary({{"type", Value("SetPermisson")}, {"data", Value("")}}), 0, std::nullopt);
}

// Has the registry rebuild its wrapper for a local database, but only for a path that
// LocalDatabasePaths accepts. The homes of all known profiles are searched, not just the sender's.
// Without the mounts service the volume list is empty, so a database on a drive is refused.
void TarselDaemonController::recreateLocalDbConnections(const Value& details) {
  const std::string user = details.stringFor("UserName");
  std::vector<std::string> homes;
  for (const auto& [home, profile] : homeDirProfile()) homes.push_back(home);
  std::vector<std::string> volumes;
  if (controllerServices_.mounts) volumes = MVUtility::listMountedVolumesPaths(*controllerServices_.mounts);
  const std::string requested = details.stringFor("DBPath");
  auto dbPath = LocalDatabasePaths::checkedDatabasePath(requested, user, homes, volumes);
  if (!dbPath) {
    daemonTrace("LocalReIndexing refused: \"" + requested + "\" is not a local database of account " + user);
  } else {
    registry_->deleteOldAndRecreateLocalDatabaseQueueWrapperObject(*dbPath, registry_->isDedupServerForUserName(user));
  }
  // Sizes are recalculated even when the path was refused. The account comes from "tarselUserName"
  // here, while the database check above uses "UserName".
  if (services_.sizeCalculation)
    services_.sizeCalculation->CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(details.stringFor("tarselUserName"));
  else messageSkipped("LocalReIndexing", "size calculation");
}

// Removes the account's database manager and registry entry, then the recorded sign-in. After
// forget() the profile's user must sign in again before the guard accepts messages that name the
// account. Size calculation is stopped as well, and on a thin client so are all of the account's
// operations.
void TarselDaemonController::handleLogout(const Value& data) {
  const std::string user = data.stringFor("tarselUserName");
  const std::string profile = data.stringFor("profileName");
  registry_->removeDBManagerForUser(user);
  registry_->removeUserOnLogout(user, profile);
  profileAccounts_.forget(profile);
  if (services_.sizeCalculation) services_.sizeCalculation->StopSizeCalculationOfUIDisplay();
  else messageSkipped("Logout", "size calculation");
  if (MVUtility::isThinClient()) stopAllOperationsForUser(user, profile);
}

// Answers true only when a reset was started, that is, when the parent account has an admin
// operation on a server other than the one in the profile's login details. handleAutoLogin uses
// the answer to decide whether it still has to fetch the lock details.
bool TarselDaemonController::resetAdminChannelIfMoved(const std::string& user, const std::string& profile) {
  auto home = homeOfProfile(profile);
  if (!home) return false;
  const auto details = UserFiles::readDictionary(AccountFiles::lastLoginDetailsPath(*home));
  if (!AccountRules::validateUser(details)) return false;
  if (!services_.remoteAccess) return false;
  // Relies on validateUser having turned away missing details, since the optional is dereferenced
  // without a further test.
  const Value& l = *details;
  // A sub-account is looked up under its parent: with "ParentAccount" p and "TarselUsername" s the
  // search is for p, and s is passed on as the sub-account. Without a parent entry both are s. The
  // server follows the same pattern, the parent's address coming first.
  const std::string parent = l.contains("ParentAccount") ? l.stringFor("ParentAccount") : l.stringFor("TarselUsername");
  const std::string server = l.contains("parent_remote_manage_server_https")
                                 ? l.stringFor("parent_remote_manage_server_https")
                                 : l.stringFor("remote_manage_server_https");
  auto remote = services_.remoteAccess;
  if (!remote->hasAdminOperationForParentWithOtherServer(parent, server)) return false;
  const std::string subAccount = l.stringFor("TarselUsername");
  (void)user;
  runInBackground([remote, parent, subAccount, profile] { remote->resetAdminChannelForAdmin(parent, subAccount, profile); },
                  "resetAdminChannelForAdmin");
  return true;
}

// Only a running watcher for a different account is stopped; one that already watches this account
// goes on undisturbed.
void TarselDaemonController::stopCDPIfWatchingAnotherAccount(const std::string& user) {
  if (auto cdp = vexloCDPBackupController_; cdp && cdp->hasRunningWatcher() && cdp->userName() != user)
    cdp->stopCDPController();
}

// Brings a profile back into service after an automatic login. The remote-access part is skipped
// when the same account and profile logged in within the last ten seconds; progress, folder,
// enumeration state, last activity and database controller are handled every time.
void TarselDaemonController::handleAutoLogin(const Value& data) {
  const std::string user = data.stringFor("tarselUserName");
  const std::string profile = data.stringFor("profileName");
  // A "userType" of 1 is stored as type 2 and any other value as 0. Without the member the stored
  // type stays as it was.
  if (const Value* type = data.get("userType")) registry_->setUserType(type->asInteger() == 1 ? 2 : 0, user);
  daemonTrace("AutoLogin Received User : " + user + " Profile : " + profile);
  auto& logger = MVBackupProgressLogger::progressLogger();
  const std::string key = user + "_" + profile;
  const auto now = clock_->now();
  bool repeated = false;
  {
    MutexLock lock(mu_);
    // A repeat does not renew the stored time. With logins at 0, 6 and 12 seconds, the one at 6 is
    // a repeat and the one at 12 is handled in full, being more than ten seconds after the first.
    // Exactly ten seconds still counts as a repeat.
    auto it = autoLoginDetails_.find(key);
    if (it != autoLoginDetails_.end() && now - it->second <= kAutoLoginRepeatWindow) repeated = true;
    else autoLoginDetails_[key] = now;
  }
  if (repeated) {
    logger.logRemoteTrace("AutoLogin less than 10 seconds found for user " + user + " profile " + profile + "\n", true);
  } else {
    if (services_.remoteAccess) services_.remoteAccess->resetRemoteOnLoginForUser(user, profile);
    else messageSkipped("AutoLogin", "remote access");
    // Lock details are fetched only when no admin channel reset was started.
    if (!resetAdminChannelIfMoved(user, profile) && services_.remoteAccess)
      services_.remoteAccess->pullLockDetailsForUser(user, profile);
  }
  // 7: progress and the account folder.
  if (services_.coreOperations) services_.coreOperations->sendProgressForOngoingCoreOperationToUser(user, profile);
  // The account name becomes part of a folder path, so a name that is not a single path component
  // opens nothing.
  if (UserFiles::isNameComponent(user))
    openFolderForProfile(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user}), std::nullopt);
  // A message whose "Time" is "Second" leaves continuous protection alone: no watcher is stopped
  // and no start is scheduled.
  const bool startCDP = data.stringFor("Time") != "Second";
  // 9: the de-duplicating account's enumeration state.
  sendEnumerationStateToClient(user, profile, false);
  // The other account's watcher is stopped now, while the start for this account follows only
  // after the delay below.
  if (startCDP && registry_->isDedupServerForUserName(user)) stopCDPIfWatchingAnotherAccount(user);
  // 10: the last activity and the account's database controller.
  if (services_.remoteAccess)
    services_.remoteAccess->sendLastActivityStatusNotificationWithErrorString(std::nullopt, user, profile);
  (void)registry_->dbControllerForUser(user, profile);
  // 11: continuous protection 20 seconds later.
  if (startCDP) {
    logger.logRemoteTrace("Cdp can intialize as autologin not found within 10 secs for user " + user + " profile " +
                              profile + " Ignore starting CDP\n",
                          true);
    if (auto cdp = vexloCDPBackupController_) {
      const Value details = Value::makeDictionary({{"UserName", Value(user)}, {"Profile", Value(profile)}});
      performAfterDelay(kCDPStartDelay, [cdp, details] { cdp->timerCallForInitilazeCDP(details); });
    }
  }
}

// Handles an explicit login, where the account at the profile may have changed. The account of the
// profile's existing channel is compared with the new one, which separates a first login, a
// repeated login and a switch. Remote access comes first, then enumeration, where ordinary and
// de-duplicating accounts part ways, and continuous protection last.
void TarselDaemonController::handleNormalLogin(const Value& data) {
  const std::string user = data.stringFor("tarselUserName");
  const std::string profile = data.stringFor("profileName");
  if (data.contains("userType")) {
    std::int64_t type = 0;
    // "dedup_enabled" takes precedence: when it is true the type is 1, whatever "userType" says.
    // Otherwise a "userType" of 1 gives 2 and any other value 0. Without "userType" nothing is
    // stored, even when "dedup_enabled" is there.
    if (data.get("dedup_enabled") && data.get("dedup_enabled")->asBool()) type = 1;
    else if (data.get("userType")->asInteger() == 1) type = 2;
    registry_->setUserType(type, user);
  }
  daemonTrace("NormalLogin Received User : " + user + " Profile : " + profile);
  auto remote = services_.remoteAccess;
  // 3: the account the profile's channel worked for.
  std::optional<std::string> previous;
  // The cast gives null for a missing channel or one of another kind. An empty account name is
  // treated the same way, so `previous` is set only when an account is really known.
  if (auto channel = std::dynamic_pointer_cast<RemoteManagementChannel>(registry_->connChannelForProfile(profile))) {
    previous = channel->userName();
    if (previous->empty()) previous.reset();
  }
  // The old account's channel is stopped before remote access is reset for the new one, while its
  // name is still at hand.
  if (previous && *previous != user && remote) remote->stopPropagationChannelforUser(*previous, profile);
  // 4
  if (UserFiles::isNameComponent(user))
    openFolderForProfile(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user}), std::nullopt);
  if (remote) remote->resetRemoteOnLoginForUser(user, profile);
  else messageSkipped("NormalLogin", "remote access");
  // 5-6
  if (previous && *previous == user) {
    resetAdminChannelIfMoved(user, profile);
  } else if (remote) {
    auto home = homeOfProfile(profile);
    // Without a home folder the path stays empty, and the job below then deletes nothing.
    const std::string statusFile =
        home ? fillPlaceholders(MVLocalizedString("lastOperationStatus"), {*home}) : std::string();
    Clock* clock = clock_;
    auto alive = alive_;
    runInBackground(
        [this, remote, clock, alive, previous, user, profile, statusFile] {
          // Only a switch waits five seconds and removes the status file; a first login goes
          // straight to the admin channel. The file's path depends on the home folder and not on
          // the account, so it would otherwise still describe the previous account's last
          // operation.
          if (previous) {
            clock->sleepFor(kAccountSwitchDelay);
            MVBackupProgressLogger::progressLogger().logRemoteTrace(
                "Removing last operation status file as account switch observed  previous user : " + *previous +
                    " User : " + user + " Profile : " + profile,
                true);
            if (!statusFile.empty()) ::unlink(statusFile.c_str());
          }
          remote->stopAndStartAdminChannelforUser(user, profile, previous);
          remote->sendLastActivityStatusNotificationWithErrorString(std::nullopt, user, profile);
          // This call needs the controller itself, hence the alive test; the calls above use only
          // captured copies.
          if (alive->load()) sendUpdateLockDetails(user);
        },
        "NormalLogin account switch");
  }
  // 7
  stopCDPIfWatchingAnotherAccount(user);
  // Null when the profile has no online controller or one without this interface. The one found
  // may still belong to another account, so its userName() is compared before each use below.
  auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(
      registry_->getEnumerationControllerForProfile(profile, user, "Online"));
  if (!registry_->isDedupServerForUserName(user)) {
    // 8
    if (control && control->userName() != user) {
      registry_->RemoveTimerDataForProfile(profile);
      control->stopEnumeration();
      registry_->removeEnumerationControllerForProfile(profile, "Online");
    }
  } else {
    // 9
    auto enumeration = registry_->getEnumerationControllerForProfile(profile, user, "Online");
    if (control)
      MVBackupProgressLogger::progressLogger().logDedupTrace("Normal Login loggineduser: " + user + " in profile:  " +
                                                                 profile + " olduser: " + control->userName(),
                                                             true);
    if (enumeration && enumeration->checksumCreationStatus() == 2) {
      if (services_.backupDatabase) services_.backupDatabase->copyMainDBToCacheDB(user, profile);
      else messageSkipped("NormalLogin", "backup database");
    }
    // Unlike the branch for ordinary accounts, this one does not stop or remove the other
    // account's controller itself; it drops the timer data and updates the last index before the
    // enumeration is started below.
    if (control && control->userName() != user) {
      registry_->RemoveTimerDataForProfile(profile);
      if (services_.enumeration) services_.enumeration->getLastIndexAndUpdate(user, profile);
    }
    // When enumeration already works for this account only its state is sent. Otherwise, also when
    // there is no controller, a new one is started from a copy of the message with "BackupsetType"
    // set to "Online".
    if (control && control->userName() == user) {
      sendEnumerationStateToClient(user, profile, false);
    } else {
      Value details = data;
      details.set("BackupsetType", Value("Online"));
      if (services_.enumeration) services_.enumeration->startEnumeration(details);
      else messageSkipped("NormalLogin", "file enumeration");
      updateUI(details);
    }
    if (auto enumerationService = services_.enumeration) {
      const Value details = data;
      // The delay gives the enumeration started above a head start; the check itself then runs in
      // the background, so it does not hold up the queue.
      performAfterDelay(kSyncCheckDelay, [this, enumerationService, details] {
        runInBackground([enumerationService, details] { enumerationService->callForPerformSyncCheck(details); },
                        "callForPerformSyncCheck");
      });
    }
  }
  // 10
  (void)registry_->dbControllerForUser(user, profile);
  // Unlike an automatic login, this schedules the start every time, without looking at "Time".
  if (auto cdp = vexloCDPBackupController_) {
    const Value details = Value::makeDictionary({{"UserName", Value(user)}, {"Profile", Value(profile)}});
    performAfterDelay(kCDPStartDelay, [cdp, details] { cdp->timerCallForInitilazeCDP(details); });
  }
}

// The member "type" selects the action: a normal enumeration, an insertion of files, or an
// immediate enumeration that may also restart a running backup. Any other value is only traced.
void TarselDaemonController::handleEnumeration(const Value& data) {
  daemonTrace("Enumeration Received with Details " + data.toJson(true));
  const std::string kind = data.stringFor("type");
  auto enumeration = services_.enumeration;
  if (kind == "NormalEnumeration") {
    if (enumeration) enumeration->startEnumeration(data);
    else messageSkipped("Enumeration", "file enumeration");
  } else if (kind == "FileEnumeration") {
    if (enumeration) enumeration->insertFilesDB(data);
    else messageSkipped("Enumeration", "file enumeration");
  } else if (kind == "EnumerationNow") {
    const std::string user = data.stringFor("UserName");
    const std::string profile = data.stringFor("Profile");
    const bool exclude = data.contains("ExcludeSettings");
    // With neither member present nothing in the settings changed, so a plain enumeration is
    // enough and no backup is interrupted.
    if (!exclude && !data.contains("changeBackupSet")) {
      if (enumeration) enumeration->enumerationNowFromSetting(user, profile);
      else messageSkipped("Enumeration", "file enumeration");
      return;
    }
    // "ExcludeSettings" wins when both members are present: the change is noted as an exclude
    // change and cancelType is 4; with "changeBackupSet" alone it is 5. The change is noted before
    // the backup is stopped and restarted.
    runState_.noteBackupSetChanged(exclude);
    if (services_.serviceRequests) services_.serviceRequests->updateCacheDBSkip(user, profile);
    else messageSkipped("Enumeration", "controller service requests");
    if (services_.coreOperations)
      services_.coreOperations->stopBackupAndRestartEnumerationAndBackupWithDetails(
          Value::makeDictionary({{"userName", Value(user)},
                                 {"profileName", Value(profile)},
                                 {"cancelType", Value(exclude ? 4 : 5)}}));
    else messageSkipped("Enumeration", "core operation pipeline");
    const std::int32_t accountType = registry_->typeOfUser(user);
    // Types 1 and 2 are the ones handleNormalLogin stores for "dedup_enabled" and for a "userType"
    // of 1; for other accounts the watcher is left as it is.
    if (vexloCDPBackupController_ && (accountType == 1 || accountType == 2))
      vexloCDPBackupController_->changeBackupSetArray();
  }
}

// Does two separate things: marks the online or local sizes as out of date, then updates
// continuous protection. A missing size service does not prevent the second, and a change type
// other than "Online" or "Local" marks nothing.
void TarselDaemonController::handleBackupSetChanged(const Value& data) {
  const std::string change = data.stringFor("ChangeType");
  if (services_.sizeCalculation) {
    if (change == "Online") services_.sizeCalculation->setShouldOnlineBackupsetChanged(true);
    else if (change == "Local") services_.sizeCalculation->setShouldLocalBackupsetChanged(true);
  } else if (change == "Online" || change == "Local") {
    messageSkipped("BackupSetChanged", "size calculation");
  }
  auto cdp = vexloCDPBackupController_;
  if (!cdp) return;
  const std::string user = data.stringFor("UserName");
  const std::int32_t accountType = registry_->typeOfUser(user);
  // A running watcher must learn of the new backup set whatever the account type; for types 1 and
  // 2 it is told even when it is not running.
  if (accountType == 2 || accountType == 1 || cdp->isCDPRunning()) {
    if (services_.serviceRequests) services_.serviceRequests->updateCacheDBSkip(user, data.stringFor("Profile"));
    else messageSkipped("BackupSetChanged", "controller service requests");
    cdp->changeBackupSetArray();
  }
}

}  // namespace tarsel
