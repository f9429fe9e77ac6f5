// DaemonMessageHandlers: the handler of each message the dispatcher lets in.
#include "daemon/core/messages/DaemonMessageHandlers.h"

#include <optional>

#include <unistd.h>

#include "daemon/core/messages/DaemonNotifications.h"
#include "daemon/core/local_storage/LocalDatabasePaths.h"
#include "daemon/core/accounts/ProductFolderModes.h"
#include "daemon/core/accounts/ProfileStatusFile.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/protocol/BackupRestoreRequest.h"
#include "foundation/protocol/MessageTypes.h"
#include "foundation/protocol/PingFrames.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// Applies when no user name is known yet: the folder modes are then set 5 s after the request
// instead of at once.
constexpr auto kSetPermissionDelay = std::chrono::seconds(5);
constexpr auto kFullDiskAccessDelay = std::chrono::seconds(1);
constexpr auto kCDPStartDelay = std::chrono::seconds(20);
constexpr auto kAccountSwitchDelay = std::chrono::seconds(5);
constexpr auto kSyncCheckDelay = std::chrono::seconds(2);
// The limit itself still counts as a repeat: a sign-in exactly 10 s after the last accepted one is
// treated as repeated, a later one is not.
constexpr auto kAutoLoginRepeatWindow = std::chrono::seconds(10);

Value message(std::string type, Value data) {
  return Value::makeDictionary({{"type", Value(std::move(type))}, {"data", std::move(data)}});
}

// The trace line of an announcement that is not one: it goes no further.
std::string refusedPing(std::string_view type, const Value& data, const Status& why) {
  return "Refused " + std::string(type) + " " + data.toJson() + " : " + why.message();
}

}  // namespace

// The daemon, registry, clock and notification centre go through the require helpers; the layers
// and the mounts are taken as they come, which is why handlers test a layer before using it.
// coreOperationQueue_ is built with the address of clock_, and members are initialised in the
// order of their declaration, so clock_ has to be declared before the queue.
DaemonMessageHandlers::DaemonMessageHandlers(Services services)
    : daemon_(requireService(services.daemon, "DaemonMessageHandlers", "a daemon controller")),
      services_(std::move(services.layers)),
      registry_(requireService(services.registry, "DaemonMessageHandlers", "a user registry")),
      clock_(requireClock(services.clock, "DaemonMessageHandlers")),
      notifications_(requireService(services.notifications, "DaemonMessageHandlers", "a notification centre")),
      mounts_(std::move(services.mounts)),
      coreOperationQueue_("core-operation-requests", &clock_) {}

void DaemonMessageHandlers::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
}

void DaemonMessageHandlers::traceHandling(const std::string& line) const { trace(line); }

// The common ending for a message whose service is absent: it leaves a trace line and sends
// nothing back, so the trace is the one place where the loss can be seen.
void DaemonMessageHandlers::messageSkipped(const std::string& type, const char* service) const {
  trace("Message " + type + ": not available in this program: " + std::string(service) + "; skipped");
}

// ---------------------------------------------------------------------------
// The message table's handlers that hand the message on to a service

void DaemonMessageHandlers::openProductFolderToMonitors() {
  // With a known user name the modes are set within this call. Otherwise setPermission runs once
  // after the delay, whether or not a name has turned up by then.
  if (!daemon_.gTarselUserName().empty()) setPermission();
  else daemon_.performAfterDelay(kSetPermissionDelay, [this] { setPermission(); });
}

void DaemonMessageHandlers::stopLocalBackupAndStartOnlineBackup(const Value& data) {
  if (services_.enumeration)
    services_.enumeration->stopLocalBackupAndStartOnlineBackup(data.stringFor("UserName"), data.stringFor("Profile"));
  else messageSkipped("StopLocalBackupAndRestartOnlineBackup", "file enumeration");
}

void DaemonMessageHandlers::scheduleThrottleChanged(const Value& data) {
  if (services_.jobCommands) services_.jobCommands->bandwidthThrottleVaclueChange(data);
  else messageSkipped("ScThrottlechanged", "scheduled-job runner");
}

void DaemonMessageHandlers::remoteManage(const Value& data) {
  if (!services_.remoteAccess) {
    messageSkipped("RemoteManage", "remote access");
    return;
  }
  auto remote = services_.remoteAccess;
  UserDS* registry = &registry_;
  const std::string profileKey = data.stringFor("Profile");
  // The channels are looked up when the background job runs, not when the message arrives, so a
  // channel replaced in between is the one addressed. The message is captured by value because the
  // caller's data may be gone by then.
  daemon_.runInBackground([remote, registry, data, profileKey] {
    remote->invokeConnectedChannels(registry->connChannelForProfile(profileKey), data);
  }, "RemoteManage");
}

void DaemonMessageHandlers::checkFullDiskAccess(const Value& data) {
  fullDiskAccessMessage("FullDiskAccess", data, true);
}

void DaemonMessageHandlers::sendFullDiskAccessState(const Value& data) {
  fullDiskAccessMessage("FDAMessage", data, false);
}

// Shared by the two full disk access messages: `check` selects between testing the daemon's
// permission and sending the state to the monitor, while `type` serves only to name the message
// when the service is absent. On systems before Mojave it returns without a trace.
void DaemonMessageHandlers::fullDiskAccessMessage(const char* type, const Value& data, bool check) {
  if (!MVUtility::isMojaveOrLaterOS()) return;
  MVBackupProgressLogger::progressLogger().logAppInterfaceTrace("Recived 111 FullDiskAccess message in Daemon", true);
  if (!services_.serviceRequests) {
    messageSkipped(type, "controller service requests");
    return;
  }
  auto requests = services_.serviceRequests;
  daemon_.performAfterDelay(kFullDiskAccessDelay, [requests, data, check] {
    if (check) requests->CheckFullDiskAccessPermissionOfDaemon(data);
    else requests->senndFDAMessageToMonitor(data);
  });
}

void DaemonMessageHandlers::postLastActivity(const Value& data) {
  // The keys change their spelling on the way: the message carries "userName" and "profileName",
  // the notification "UserName" and "ProfileName". Both this and registerAlerts post the same
  // notification, so "Type" is what tells an observer which of them it got.
  notifications_.post(kLogOperationStatusNotification,
                       Value::makeDictionary({{"UserName", Value(data.stringFor("userName"))},
                                              {"ProfileName", Value(data.stringFor("profileName"))},
                                              {"Type", Value("LastActivity")}}));
}

void DaemonMessageHandlers::registerAlerts(const Value& data) {
  Value details = data;
  // Set on a copy, so the caller's message stays as it was; a "Type" already in the message is
  // replaced.
  details.set("Type", Value("RegisterAlerts"));
  notifications_.post(kLogOperationStatusNotification, details);
}

void DaemonMessageHandlers::deleteFilesOfOperation(const Value& data) {
  if (services_.enumeration) services_.enumeration->deleteFilesDB(data);
  else messageSkipped("DeleteOperation", "file enumeration");
}

void DaemonMessageHandlers::deleteFilesFromDatabase(const Value& data) {
  trace("DeleteFilesFromDB Received");
  // Only the exact text "Local" leads to the local database. Any other location takes the backup
  // database branch, which passes on the account and profile but not the rest of the message; the
  // local call gets the whole message, placed behind its name in an array.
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

void DaemonMessageHandlers::excludeSettingsChanged(const Value& data) {
  if (services_.enumeration) services_.enumeration->excludeSettingsChanged(data);
  else messageSkipped("ExcludeChanged", "file enumeration");
}

void DaemonMessageHandlers::saveRootDeviceInfo(const Value& data) {
  // A message without "DeviceInfo" still reaches the service, with an empty Value in its place.
  if (services_.enumeration)
    services_.enumeration->saveDeviceInfoWithDict(data.get("DeviceInfo") ? *data.get("DeviceInfo") : Value());
  else messageSkipped("SaveRootDeviceInfo", "file enumeration");
}

void DaemonMessageHandlers::performArchiveCleanup(const Value& data) {
  if (services_.enumeration) services_.enumeration->performArchiveCleanup(data);
  else messageSkipped("ArchiveCleanup", "file enumeration");
}

void DaemonMessageHandlers::fireBackupTimer(const Value& data) {
  trace("FireBackupTimer Message Received = " + data.toJson(true));
  if (services_.enumeration) services_.enumeration->initiateBackupTimer(data);
  else messageSkipped("FireBackupTimer", "file enumeration");
}

void DaemonMessageHandlers::resetBackupStatus(const Value& data) {
  if (services_.enumeration) services_.enumeration->resetBackupStatusForAllFilesForUserProfile(data);
  else messageSkipped("ResetBackupStatus", "file enumeration");
}

void DaemonMessageHandlers::coreOperationRequest(const Value& data) {
  // The frame is read here, once; a malformed one goes no further.
  auto request = OperationStartRequest::fromValue(data);
  if (!request.isOk()) {
    trace("Refused clientCoreOperation " + data.toJson() + " : " + request.status().message());
    return;
  }
  // The account name is read before the request is moved into the closure: since C++17 the
  // expression naming the called member, here coreOperationQueueFor(...), is evaluated before the
  // arguments. Splitting the statement must keep that order, or the queue would be chosen by a
  // moved-from name.
  if (auto core = services_.coreOperations)
    coreOperationQueueFor(request->userName)
        .async([core, request = std::move(request.value())] { core->receivedCoreOperationMessageWithDetails(request); });
  else messageSkipped("clientCoreOperation", "core operation pipeline");
}

// Gives each named account a queue of its own until kMaxAccountQueues exist; from then on a new
// account shares coreOperationQueue_, as requests without an account name do. The returned
// reference stays good when the map grows, because the map holds pointers and the queues
// themselves do not move.
DispatchQueue& DaemonMessageHandlers::coreOperationQueueFor(const std::string& account) {
  if (account.empty()) return coreOperationQueue_;
  MutexLock lock(accountQueuesMu_);
  auto it = accountOperationQueues_.find(account);
  // Looked up before the limit is tested, so an account that already has a queue keeps using it
  // once the limit is reached. Testing the limit first would split its requests between two
  // queues.
  if (it != accountOperationQueues_.end()) return *it->second;
  if (accountOperationQueues_.size() >= kMaxAccountQueues) return coreOperationQueue_;
  auto queue = std::make_unique<DispatchQueue>("core-operation-requests " + account, &clock_);
  return *accountOperationQueues_.emplace(account, std::move(queue)).first->second;
}

void DaemonMessageHandlers::bandwidthThrottleChanged(const Value& data) {
  // Goes to the shared queue, not to an account's own, so it has no fixed order relative to
  // operation requests waiting in the account queues.
  if (auto core = services_.coreOperations)
    coreOperationQueue_.async([core, data] { core->receivedBandwidthThrottleChangedMessageWithDetails(data); });
  else messageSkipped("bandwidthThrottleChanged", "core operation pipeline");
}

void DaemonMessageHandlers::continuousProtectionTimer(const Value& data) {
  if (auto cdp = daemon_.continuousProtection()) cdp->receivedCDPUpdateMessageWithDetails(data);
  else messageSkipped("CDPTimer", "continuous protection");
}

void DaemonMessageHandlers::stopSizeCalculation() {
  if (services_.sizeCalculation) services_.sizeCalculation->StopSizeCalculationOfUIDisplay();
  else messageSkipped("StopSizeCalculation", "size calculation");
}

void DaemonMessageHandlers::calculateSize(const Value& data) {
  if (services_.sizeCalculation)
    services_.sizeCalculation->CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(data.stringFor("tarselUserName"));
  else messageSkipped("CalculateSize", "size calculation");
}

void DaemonMessageHandlers::recreateArchiveCleanupDatabase(const Value& data) {
  if (!services_.backupDatabase) {
    messageSkipped("RecreateArchiveCleanupDB", "backup database");
    return;
  }
  // The controller is registered only when one was returned; otherwise the registry is left alone.
  // The registry takes the profile before the account, the reverse of most calls in this file, and
  // as both are strings a swap would still compile.
  if (auto recreation = services_.backupDatabase->startArchiveCleanupDBRecreation(data, &daemon_))
    registry_.AddArchiveCleanupDBRecreateController(recreation, data.stringFor("ProfileName"),
                                                     data.stringFor("UserName"));
}

void DaemonMessageHandlers::stopAllChannels(const Value& data) {
  if (!services_.remoteAccess) {
    messageSkipped("StopAllChannel", "remote access");
    return;
  }
  auto remote = services_.remoteAccess;
  const std::string userName = data.stringFor("UserName");
  // Both stops run in one background job, so the connected channel is dealt with before the admin
  // channel and the message thread waits for neither.
  daemon_.runInBackground([remote, userName] {
    remote->stopConnectedChannelForUser(userName);
    remote->stopAdminChannelForUser(userName);
  }, "StopAllChannel");
}

void DaemonMessageHandlers::deduplicationState(const Value& data) {
  if (services_.serverDatabase) services_.serverDatabase->deduplicationCheckMethodWithDetails(data);
  else messageSkipped("DeduplicationState", "server file lists");
}

void DaemonMessageHandlers::machineDeleted(const Value& data) {
  if (!services_.remoteAccess) {
    messageSkipped("MachineDelete", "remote access");
    return;
  }
  // A removal waits for a running operation and removes files with the
  // profile user's rights: it runs in the background, so that no other
  // user's message waits behind it.
  auto remote = services_.remoteAccess;
  const std::string user = data.stringFor("tarselUserName");
  // A user's monitor names its own profile (the dispatcher sets it); root's
  // request acts on every profile of the account.
  std::optional<std::string> profile;
  // Presence decides, not content: a "profileName" that is there but empty still takes the
  // single-profile path with an empty name. Reading it with stringFor alone would lose the
  // difference between that and a request for all profiles.
  if (data.contains("profileName")) profile = data.stringFor("profileName");
  daemon_.runInBackground([remote, user, profile] {
    if (profile) remote->removeSettingFilesForUserInProfile(user, *profile, false);
    else remote->removeAllSettingFilesForUser(user, false);
  }, "MachineDelete");
}

void DaemonMessageHandlers::stopSync(const Value& data) {
  if (services_.serviceRequests)
    services_.serviceRequests->stopSyncForUser(data.stringFor("tarselUserName"), data.stringFor("profileName"));
  else messageSkipped("StopSync", "controller service requests");
}

// ---------------------------------------------------------------------------
// Handlers of this layer

void DaemonMessageHandlers::setPermission() {
  const std::string root = daemon_.applicationFilePathRoot();
  trace("Opening the application folder to the monitors: folders 0755, files readable, nothing writable by others");
  // The monitors are told only after the modes have been set. When that fails, the reason is
  // traced and no "SetPermisson" message goes out.
  if (auto st = ProductFolderModes::openForMonitors(root); !st) {
    trace("SetPermisson: " + st.message());
    return;
  }
  daemon_.monitorMessages().toMonitors(Value::makeDictionary({{"type", Value("SetPermisson")}, {"data", Value("")}}), 0, std::nullopt);
}

void DaemonMessageHandlers::recreateLocalDbConnections(const Value& details) {
  // The request names the account; the database's place is derived here
  // from the mounted volumes, and only a path equal to a derived one is
  // reopened (its folders and files never through a link: the opener's).
  const std::string user = details.stringFor("UserName");
  std::vector<std::string> volumes;
  // Without a mount service the list of volumes stays empty, and derivedDatabasePath has no
  // mounted volume to derive from.
  if (mounts_) volumes = MVUtility::listMountedVolumesPaths(*mounts_);
  const std::string requested = details.stringFor("DBPath");
  const bool dedup = registry_.isDedupServerForUserName(user);
  // The requested path is only compared, never used as such: what is reopened is the derived path
  // this call returns. Passing `requested` on instead would let the message choose the file.
  auto dbPath = LocalDatabasePaths::derivedDatabasePath(requested, user, dedup, volumes);
  if (!dbPath) {
    trace("LocalReIndexing refused: \"" + requested + "\" is not a drive database of account " + user);
  } else {
    registry_.deleteOldAndRecreateLocalDatabaseQueueWrapperObject(*dbPath, dedup);
  }
  // Runs after a refused path as well as after a reopened one. The account comes from
  // "tarselUserName" here, while the database part above reads "UserName", so a sender has to fill
  // in both.
  if (services_.sizeCalculation)
    services_.sizeCalculation->CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(details.stringFor("tarselUserName"));
  else messageSkipped("LocalReIndexing", "size calculation");
}

void DaemonMessageHandlers::handleLogout(const Value& data) {
  const std::string user = data.stringFor("tarselUserName");
  const std::string profile = data.stringFor("profileName");
  registry_.removeDBManagerForUser(user);
  registry_.removeUserOnLogout(user, profile);
  daemon_.forgetProfileAccount(profile);
  if (services_.sizeCalculation) services_.sizeCalculation->StopSizeCalculationOfUIDisplay();
  else messageSkipped("Logout", "size calculation");
  // Operations are stopped on a thin client only; elsewhere this handler does not end them. By now
  // the registry and the daemon have been told to drop the account, so the call relies on the two
  // names copied at the top.
  if (MVUtility::isThinClient()) daemon_.stopAllOperationsForUser(user, profile);
}

// Compares the administrator server in the profile's stored login details with the one the running
// admin operation uses. True means that a reset has been handed to the background, not that it is
// done; false covers both "nothing moved" and "could not tell". handleAutoLogin pulls the lock
// details only on false, handleNormalLogin ignores the answer.
bool DaemonMessageHandlers::resetAdminChannelIfMoved(const std::string& user, const std::string& profile) {
  auto home = daemon_.homeOfProfile(profile);
  if (!home) return false;
  const auto details = UserFiles::readDictionary(AccountFiles::lastLoginDetailsPath(*home));
  // No readable login details: no administrator server to compare with, so
  // nothing has moved (the account rule alone lets a missing file through).
  if (!details || !AccountRules::validateUser(details)) return false;
  if (!services_.remoteAccess) return false;
  const Value& l = *details;
  // A sub-account is handled under its parent: with "ParentAccount" P and "TarselUsername" S the
  // comparison uses P and the reset gets P and S. Without a parent entry both are S. The server
  // below is chosen the same way, the parent's first.
  const std::string parent = l.contains("ParentAccount") ? l.stringFor("ParentAccount") : l.stringFor("TarselUsername");
  const std::string server = l.contains("parent_remote_manage_server_https")
                                 ? l.stringFor("parent_remote_manage_server_https")
                                 : l.stringFor("remote_manage_server_https");
  auto remote = services_.remoteAccess;
  if (!remote->hasAdminOperationForParentWithOtherServer(parent, server)) return false;
  const std::string subAccount = l.stringFor("TarselUsername");
  (void)user;
  daemon_.runInBackground([remote, parent, subAccount, profile] { remote->resetAdminChannelForAdmin(parent, subAccount, profile); },
                  "resetAdminChannelForAdmin");
  return true;
}

void DaemonMessageHandlers::stopCDPIfWatchingAnotherAccount(const std::string& user) {
  // All three conditions are needed: protection that is absent, has no running watcher or already
  // watches this account is left alone, so a repeated sign-in does not interrupt it.
  if (auto cdp = daemon_.continuousProtection(); cdp && cdp->hasRunningWatcher() && cdp->userName() != user)
    cdp->stopCDPController();
}

void DaemonMessageHandlers::replaceAccountType(std::int64_t type, const std::string& user) {
  // A sign-in tells the account's type as the server knows it now: it
  // replaces the type stored earlier (at start-up, or at an earlier sign-in),
  // or the account's jobs keep running with the manager of its old kind
  // until the daemon restarts.
  registry_.setShouldUpdateDedupType(true);
  registry_.setUserType(type, user);
  registry_.setShouldUpdateDedupType(false);
}

void DaemonMessageHandlers::handleAutoLogin(const Value& data) {
  const std::string user = data.stringFor("tarselUserName");
  const std::string profile = data.stringFor("profileName");
  // A "userType" of 1 is stored as type 2 and any other value as 0. A message without the key
  // leaves the stored type untouched.
  if (const Value* type = data.get("userType")) replaceAccountType(type->asInteger() == 1 ? 2 : 0, user);
  trace("AutoLogin Received User : " + user + " Profile : " + profile);
  auto& logger = MVBackupProgressLogger::progressLogger();
  const std::string key = user + "_" + profile;
  const auto now = clock_.now();
  bool repeated = false;
  {
    // The test and the new time stamp share one lock, so of two sign-ins arriving together for the
    // same account and profile only one counts as the first.
    MutexLock lock(mu_);
    auto it = autoLoginDetails_.find(key);
    // A repeat does not renew the time stamp, so the window runs from the last accepted sign-in.
    // Arrivals at 0, 6 and 12 s give accepted, repeated and accepted, since 12 is more than 10 s
    // after 0. Renewing it at 6 s would turn the one at 12 s into a repeat.
    if (it != autoLoginDetails_.end() && now - it->second <= kAutoLoginRepeatWindow) repeated = true;
    else autoLoginDetails_[key] = now;
  }
  // A repeat skips only the remote access part; progress, folder, enumeration state and continuous
  // protection below are still handled.
  if (repeated) {
    logger.logRemoteTrace("AutoLogin less than 10 seconds found for user " + user + " profile " + profile + "\n", true);
  } else {
    if (services_.remoteAccess) services_.remoteAccess->resetRemoteOnLoginForUser(user, profile);
    else messageSkipped("AutoLogin", "remote access");
    // The check for a moved server comes first in the condition because it may itself start the
    // reset; the lock details are pulled only when it did not.
    if (!resetAdminChannelIfMoved(user, profile) && services_.remoteAccess)
      services_.remoteAccess->pullLockDetailsForUser(user, profile);
  }
  // 7: progress and the account folder.
  if (services_.coreOperations) services_.coreOperations->sendProgressForOngoingCoreOperationToUser(user, profile);
  // The account name is filled into a folder path, so it has to be a plain name component. For any
  // other name no folder is opened and the sign-in goes on.
  if (UserFiles::isNameComponent(user))
    daemon_.openFolderForProfile(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user}), std::nullopt);
  // "Time" set to "Second" turns off both steps that depend on this: stopping a watcher of another
  // account and starting protection later. A message without "Time" counts as a first one.
  const bool startCDP = data.stringFor("Time") != "Second";
  // 9: the de-duplicating account's enumeration state.
  sendEnumerationStateToClient(user, profile, false);
  if (startCDP && registry_.isDedupServerForUserName(user)) stopCDPIfWatchingAnotherAccount(user);
  // 10: the last activity and the account's database controller.
  if (services_.remoteAccess)
    services_.remoteAccess->sendLastActivityStatusNotificationWithErrorString(std::nullopt, user, profile);
  (void)registry_.dbControllerForUser(user, profile);
  // 11: continuous protection 20 seconds later.
  if (startCDP) {
    logger.logRemoteTrace("Cdp can intialize as autologin not found within 10 secs for user " + user + " profile " +
                              profile + " Ignore starting CDP\n",
                          true);
    if (auto cdp = daemon_.continuousProtection()) {
      const Value details = Value::makeDictionary({{"UserName", Value(user)}, {"Profile", Value(profile)}});
      // The service and the details are captured by value, since the call comes 20 s after this
      // handler has returned.
      daemon_.performAfterDelay(kCDPStartDelay, [cdp, details] { cdp->timerCallForInitilazeCDP(details); });
    }
  }
}

// Moves a profile over to the account that has just signed in. It first finds out which account
// the profile's channel served, because channels, admin connection and status file are treated
// differently for the same account, another one or none. Then the enumeration controller is
// compared with the new account in the same way, and continuous protection is scheduled last.
void DaemonMessageHandlers::handleNormalLogin(const Value& data) {
  const std::string user = data.stringFor("tarselUserName");
  const std::string profile = data.stringFor("profileName");
  if (data.contains("userType")) {
    std::int64_t type = 0;
    // An enabled "dedup_enabled" wins over "userType": with both set the type is 1, with only a
    // "userType" of 1 it is 2, otherwise 0. Neither is looked at when "userType" is missing, and
    // the stored type stays.
    if (data.get("dedup_enabled") && data.get("dedup_enabled")->asBool()) type = 1;
    else if (data.get("userType")->asInteger() == 1) type = 2;
    replaceAccountType(type, user);
  }
  trace("NormalLogin Received User : " + user + " Profile : " + profile);
  auto remote = services_.remoteAccess;
  // 3: the account the profile's channel worked for.
  std::optional<std::string> previous;
  // No channel, or one of another class, makes the cast give null, and `previous` stays empty.
  if (auto channel = std::dynamic_pointer_cast<RemoteManagementChannel>(registry_.connChannelForProfile(profile))) {
    previous = channel->userName();
    // An empty name is treated like no channel, so the tests below need to tell apart only three
    // cases: the same account, another one, none.
    if (previous->empty()) previous.reset();
  }
  // The old account's channel is stopped before the remote side is reset for the new one further
  // down.
  if (previous && *previous != user && remote) remote->stopPropagationChannelforUser(*previous, profile);
  // 4
  if (UserFiles::isNameComponent(user))
    daemon_.openFolderForProfile(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user}), std::nullopt);
  if (remote) remote->resetRemoteOnLoginForUser(user, profile);
  else messageSkipped("NormalLogin", "remote access");
  // 5-6
  if (previous && *previous == user) {
    // The result is dropped because nothing here depends on it; no lock details are pulled in a
    // normal sign-in.
    resetAdminChannelIfMoved(user, profile);
  } else if (remote) {
    Clock* clock = &clock_;
    // Taken now so that the job can tell, after its wait, whether the daemon is still there. It is
    // tested before sendUpdateLockDetails, the one step of the job that goes through `this`; the
    // other steps use captured copies and static calls.
    auto alive = daemon_.aliveFlag();
    daemon_.runInBackground(
        [this, remote, clock, alive, previous, user, profile] {
          // The wait and the removal of the status file belong to a switch between two accounts.
          // With no previous account the admin channel is started at once. The sleep is spent on
          // the background job, so other messages are not held up by it.
          if (previous) {
            clock->sleepFor(kAccountSwitchDelay);
            MVBackupProgressLogger::progressLogger().logRemoteTrace(
                "Removing last operation status file as account switch observed  previous user : " + *previous +
                    " User : " + user + " Profile : " + profile,
                true);
            (void)ProfileStatusFile::remove(profile);
          }
          remote->stopAndStartAdminChannelforUser(user, profile, previous);
          remote->sendLastActivityStatusNotificationWithErrorString(std::nullopt, user, profile);
          if (alive->load()) sendUpdateLockDetails(user);
        },
        "NormalLogin account switch");
  }
  // 7
  stopCDPIfWatchingAnotherAccount(user);
  // Fetched once, ahead of the branch, because both kinds of account need to know whose
  // enumeration the profile still has. It is null when there is none or when it is of another
  // class, so each use below tests it first.
  auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(
      registry_.getEnumerationControllerForProfile(profile, user, "Online"));
  if (!registry_.isDedupServerForUserName(user)) {
    // 8
    if (control && control->userName() != user) {
      // The new account does not de-duplicate, so a controller left by another account is no
      // longer wanted: its timer data goes first, then it is stopped, and only then taken out of
      // the registry. A controller of the same account is kept.
      registry_.RemoveTimerDataForProfile(profile);
      control->stopEnumeration();
      registry_.removeEnumerationControllerForProfile(profile, "Online");
    }
  } else {
    // 9
    auto enumeration = registry_.getEnumerationControllerForProfile(profile, user, "Online");
    if (control)
      MVBackupProgressLogger::progressLogger().logDedupTrace("Normal Login loggineduser: " + user + " in profile:  " +
                                                                 profile + " olduser: " + control->userName(),
                                                             true);
    // The copy to the cache database is made only when the checksum status is 2; any other status
    // skips it without a trace.
    if (enumeration && enumeration->checksumCreationStatus() == 2) {
      if (services_.backupDatabase) services_.backupDatabase->copyMainDBToCacheDB(user, profile);
      else messageSkipped("NormalLogin", "backup database");
    }
    if (control && control->userName() != user) {
      // Timer data of the earlier account is dropped before the new account's last index is
      // fetched.
      registry_.RemoveTimerDataForProfile(profile);
      if (services_.enumeration) services_.enumeration->getLastIndexAndUpdate(user, profile);
    }
    // The same account only needs its state sent again. Another account, or no controller at all,
    // starts a new enumeration.
    if (control && control->userName() == user) {
      sendEnumerationStateToClient(user, profile, false);
    } else {
      Value details = data;
      // Added to a copy of the message, which the enumeration start and the user interface both
      // receive.
      details.set("BackupsetType", Value("Online"));
      if (services_.enumeration) services_.enumeration->startEnumeration(details);
      else messageSkipped("NormalLogin", "file enumeration");
      // Called even when the enumeration service is absent, so the display is updated in either
      // case.
      daemon_.updateUI(details);
    }
    if (auto enumerationService = services_.enumeration) {
      const Value details = data;
      // The check is put off by 2 s and then passed to a background job, so the delayed callback
      // returns quickly and does not carry the check itself.
      daemon_.performAfterDelay(kSyncCheckDelay, [this, enumerationService, details] {
        daemon_.runInBackground([enumerationService, details] { enumerationService->callForPerformSyncCheck(details); },
                        "callForPerformSyncCheck");
      });
    }
  }
  // 10
  (void)registry_.dbControllerForUser(user, profile);
  if (auto cdp = daemon_.continuousProtection()) {
    const Value details = Value::makeDictionary({{"UserName", Value(user)}, {"Profile", Value(profile)}});
    // Unlike the automatic sign-in, this one has no "Time" test: protection is scheduled after
    // every normal sign-in when the service is there.
    daemon_.performAfterDelay(kCDPStartDelay, [cdp, details] { cdp->timerCallForInitilazeCDP(details); });
  }
}

void DaemonMessageHandlers::handleEnumeration(const Value& data) {
  trace("Enumeration Received with Details " + data.toJson(true));
  // The kind inside the message decides; an unknown one leaves nothing but the trace above.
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
    // With neither key present the request is a plain "enumerate now" and ends here. Either key
    // means that the settings behind the backup set have changed, which takes the longer way:
    // cache update, cancelled backup, new enumeration.
    if (!exclude && !data.contains("changeBackupSet")) {
      if (enumeration) enumeration->enumerationNowFromSetting(user, profile);
      else messageSkipped("Enumeration", "file enumeration");
      return;
    }
    // Noted before the backup is stopped and restarted below, so the run state already carries the
    // change when the restart is asked for.
    daemon_.runState().noteBackupSetChanged(exclude);
    if (services_.serviceRequests) services_.serviceRequests->updateCacheDBSkip(user, profile);
    else messageSkipped("Enumeration", "controller service requests");
    if (services_.coreOperations)
      services_.coreOperations->stopBackupAndRestartEnumerationAndBackupWithDetails(
          Value::makeDictionary({{"userName", Value(user)},
                                 {"profileName", Value(profile)},
                                 {"cancelType", Value(exclude ? 4 : 5)}}));
    else messageSkipped("Enumeration", "core operation pipeline");
    const std::int32_t accountType = registry_.typeOfUser(user);
    // Here the watched set is renewed for account types 1 and 2 only. handleBackupSetChanged also
    // does it for other types while protection is running.
    if (auto cdp = daemon_.continuousProtection(); cdp && (accountType == 1 || accountType == 2))
      cdp->changeBackupSetArray();
  }
}

void DaemonMessageHandlers::handleBackupSetChanged(const Value& data) {
  const std::string change = data.stringFor("ChangeType");
  if (services_.sizeCalculation) {
    // Only the flag of the named kind is raised, so a change to the online set leaves the local
    // flag alone and the reverse.
    if (change == "Online") services_.sizeCalculation->setShouldOnlineBackupsetChanged(true);
    else if (change == "Local") services_.sizeCalculation->setShouldLocalBackupsetChanged(true);
  } else if (change == "Online" || change == "Local") {
    messageSkipped("BackupSetChanged", "size calculation");
  }
  auto cdp = daemon_.continuousProtection();
  // Everything below serves continuous protection, the cache update included, so without it the
  // handler is done.
  if (!cdp) return;
  const std::string user = data.stringFor("UserName");
  const std::int32_t accountType = registry_.typeOfUser(user);
  // Type 1 and 2 accounts renew their watched set even while protection is idle; for others it is
  // done only while it runs.
  if (accountType == 2 || accountType == 1 || cdp->isCDPRunning()) {
    if (services_.serviceRequests) services_.serviceRequests->updateCacheDBSkip(user, data.stringFor("Profile"));
    else messageSkipped("BackupSetChanged", "controller service requests");
    cdp->changeBackupSetArray();
  }
}

// ---------------------------------------------------------------------------
// Registration of the peers

void DaemonMessageHandlers::checkForBackup(const Value& data) {
  // The frame is read here, once (the guard has let in only frames this
  // reader takes); a malformed one goes no further.
  auto request = BackupRestoreRequest::fromValue(data);
  if (!request.isOk()) {
    trace("Refused BackupRestore " + data.toJson() + " : " + request.status().message());
    return;
  }
  // Passes on the parsed request, not the raw message, so the controller does not have to check
  // the fields a second time.
  daemon_.checkForBackup(request.value());
}

void DaemonMessageHandlers::sendResetProfileUser() {
  // Each monitor hears of its own profile's account only: which account
  // another user of the machine has signed in to is not its business.
  for (const auto& [profile, user] : registry_.getProfileUserDetails())
    daemon_.monitorMessages().toMonitors(message("ResetProfileUser", Value::makeDictionary({{profile, Value(user)}})),
                                         0, profile);
}

void DaemonMessageHandlers::sendUpdateLockDetails(const std::string& user) {
  // "profile" is the console user at the time of sending, whichever profile the caller was
  // serving. Who receives the message is decided by the account alone.
  Value data = Value::makeDictionary({{"ChannelType", Value("UpdateLockDetails")},
                                      {"profile", Value(daemon_.mConsoleUserName())},
                                      {"UserName", Value(user)},
                                      {"tabType", Value("AllTabs")}});
  daemon_.monitorMessages().toClientsOfAccount(message("RemoteManage", std::move(data)), 0, user);
}

// Sends a client the scanning state and the file figures of a de-duplicating account; for other
// accounts it does nothing. With `onlyOwnEnumeration`, as registerClient asks, a scan is announced
// only if the profile's controller works for this very account and is not running for continuous
// protection. The sign-in handlers pass false and announce any scan in progress.
void DaemonMessageHandlers::sendEnumerationStateToClient(const std::string& user, const std::string& profile,
                                                         bool onlyOwnEnumeration) {
  if (!registry_.isDedupServerForUserName(user)) return;
  auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(
      registry_.getEnumerationControllerForProfile(profile, user, "Online"));
  const bool worksForUser = control && control->userName() == user;
  bool scanning = registry_.isEnumerationInProgressForUser(user, profile, "Online");
  // worksForUser stands before the use of `control` on purpose: it is false when the controller is
  // null, and && then keeps the pointer from being followed.
  if (onlyOwnEnumeration) scanning = scanning && worksForUser && !control->isCDPEnumerationRunning();
  if (scanning) daemon_.sendScanningStatus("Online", profile, user, false, false);
  // The figures come straight from the controller when it serves this account; otherwise the
  // enumeration service is asked for them.
  if (worksForUser) {
    control->sendCurrentFileCountAndSizeToClient();
  } else if (services_.enumeration) {
    services_.enumeration->updateFileDetailsClient(profile, user, "Online", false);
  } else {
    messageSkipped("file details", "file enumeration");
  }
}

void DaemonMessageHandlers::registerClient(const Value& data, const Connection& connection) {
  const auto ping = PingFrame::fromValue(data);
  if (!ping.isOk()) return trace(refusedPing(message_types::kPingMessage, data, ping.status()));
  // The answer goes out once the frame has been accepted and before the peer is registered; a
  // refused ping gets none.
  daemon_.monitorMessages().toMonitors(PingAnswer::toValue(), 0, std::nullopt);
  // References into `ping`, which lives until the handler returns. A job that outlives this call
  // would need copies.
  const std::string& user = ping.value().tarselUserName;
  const std::string& profile = ping.value().profileName;
  trace("PingMessage Received Registering Client For User : " + user + " Profile : " + profile);
  // The last argument tells the two kinds of peer apart: true for a client here, false for a
  // monitor in registerMonitor. The messages further down are sent after this entry exists, so the
  // new client can be among those who receive them.
  registry_.addEntryForUser(user, profile, connection, true);
  // An unknown home skips the folder only; the registration and the messages after it go on.
  if (auto home = daemon_.homeOfProfile(profile))
    daemon_.openFolderForProfile(fillPlaceholders(MVLocalizedString("ApplicationUserFolderPath"), {*home}), profile);
  daemon_.UserpauseState(user);
  daemon_.UserRetryState(user);
  if (services_.coreOperations) services_.coreOperations->sendProgressForOngoingCoreOperationToUser(user, profile);
  sendResetProfileUser();
  sendEnumerationStateToClient(user, profile, true);
  sendUpdateLockDetails(user);
}

void DaemonMessageHandlers::registerMonitor(const Value& data, const Connection& connection) {
  const auto ping = PingFrame::fromValue(data);
  if (!ping.isOk()) return trace(refusedPing(message_types::kPingFromMonitor, data, ping.status()));
  const std::string& user = ping.value().tarselUserName;
  const std::string& profile = ping.value().profileName;
  registry_.addEntryForUser(user, profile, connection, false);
  // A monitor that sends no list leaves the recorded rows alone, whereas an empty list is recorded
  // as an empty array.
  if (ping.value().inProgress) {
    Value rows = Value::makeArray();
    for (const auto& row : *ping.value().inProgress) rows.push(Value(row));
    daemon_.monitorRegistry().recordInProgress(user, profile, std::move(rows));
  }
  sendResetProfileUser();
  // Fetched after the monitor has been registered, so a message held for this profile goes out
  // when there is a connection to take it. It is sent to this profile only, never to the monitors
  // of other users.
  const std::optional<Value> waiting = daemon_.monitorRegistry().takeHeldMessage(profile);
  if (waiting) daemon_.monitorMessages().toMonitors(*waiting, 0, profile);
  if (services_.coreOperations) services_.coreOperations->sendProgressForOngoingCoreOperationToUser(user, profile);
}

}  // namespace tarsel
