/*
 * Replaces the daemon core's services with objects that do no real work: most methods append one
 * line of text to a log and give back a fixed or test-set answer. AllFakes owns that log and the
 * fakes, and services() hands the same objects out through their interfaces, so a test steers and
 * inspects the very instances the controller calls. Operation controllers are made on demand by a
 * factory fake, which passes its start hook on to them. The fakes refer to the log without owning
 * it, so AllFakes must outlive whatever still calls them.
 */
#pragma once
// Recording fakes of the services the daemon controller calls. Every call is
// written to one shared CallLog as "service.method(arguments)", so a test can
// check that a message reached its handler, and in which order things ran.
// Behaviour a test needs to steer is a plain public member.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/services/DaemonServices.h"

namespace tarsel::test {

// Any thread may log while the test reads or waits. Entries stand in the order in which add() got
// the lock, so for calls from two threads that is the order of logging, not of entry into the
// methods.
class CallLog {
 public:
  void add(std::string call) {
    {
      // The inner block gives the lock back before the notification, so a woken waiter can take it
      // at once.
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    // Waiters may be looking for different prefixes. Waking just one could pick a thread whose
    // prefix doesn't match and leave the right one asleep.
    cv_.notify_all();
  }
  // Returns a copy taken under the lock. A reference would be read without the lock while add()
  // might be moving the vector's storage.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches the start of an entry, so "core.stop" finds "core.stopAllCoreOperationsForUser(u,p)".
  // Add the opening parenthesis when a longer method name shares the beginning. An empty prefix
  // matches any entry, but an empty log still gives false.
  bool contains(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(calls_.begin(), calls_.end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
  // Waits (real time, bounded) until a call starting with `prefix` is logged.
  bool waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    // A unique_lock, because the wait has to release the mutex while it sleeps; otherwise add()
    // could never get in.
    std::unique_lock lock(mu_);
    // The condition is tested before the first sleep, so an entry that is already there ends the
    // wait at once. To wait for a new call of the same name, clear() the log first. When the limit
    // passes, the result is the condition's last value, normally false.
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    });
  }
  // Waiters aren't notified, since an empty log can't satisfy them.
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  // Mutable, like the condition variable, so that the const readers can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Builds the argument part of an entry: {"a","b"} gives "(a,b)" and an empty list gives "()".
// Parts aren't escaped or quoted, so a single "a,b" reads the same as two parts, and a single
// empty part reads like no part at all.
inline std::string args(std::initializer_list<std::string> parts) {
  std::string out = "(";
  bool first = true;
  for (const auto& p : parts) {
    // The parentheses matter: without them p would belong to the "," branch alone, and {"a","b"}
    // would come out as "(,b)".
    out += (first ? "" : ",") + p;
    first = false;
  }
  return out + ")";
}

struct FakeCoreOperations : CoreOperationsService {
  explicit FakeCoreOperations(CallLog& l) : log(l) {}
  CallLog& log;
  // The pointer isn't kept, so this fake never calls the core back on its own.
  void setDaemonController(CoreOperationsDaemon*) override { log.add("core.setDaemonController"); }
  void stopAllCoreOperationsForUser(const std::string& u, const std::string& p) override {
    log.add("core.stopAllCoreOperationsForUser" + args({u, p}));
  }
  void sendProgressForOngoingCoreOperationToUser(const std::string& u, const std::string& p) override {
    log.add("core.sendProgressForOngoingCoreOperationToUser" + args({u, p}));
  }
  // Runs before a core operation request is logged (a test holds it there).
  std::function<void(const OperationStartRequest&)> beforeCoreOperation;
  void receivedCoreOperationMessageWithDetails(const OperationStartRequest& r) override {
    // The hook runs before the entry is written and with no log lock held, so a test can block
    // here while other threads go on logging. Until it returns, the request is absent from the
    // log. The check is needed because calling an empty std::function throws.
    if (beforeCoreOperation) beforeCoreOperation(r);
    // Structured arguments follow the method name directly as JSON, without the parentheses that
    // args() puts round plain strings.
    log.add("core.receivedCoreOperationMessageWithDetails" + r.toValue().toJson());
  }
  void receivedBandwidthThrottleChangedMessageWithDetails(const Value& d) override {
    log.add("core.receivedBandwidthThrottleChangedMessageWithDetails" + d.toJson());
  }
  void stopBackupAndRestartEnumerationAndBackupWithDetails(const Value& d) override {
    log.add("core.stopBackupAndRestartEnumerationAndBackupWithDetails" + d.toJson());
  }
  bool startScheduleOperationWithDetails(const OperationStartRequest& r) override {
    log.add("core.startScheduleOperationWithDetails" + r.toValue().toJson());
    // Reports success for any request, so a refused schedule start can't be played through this
    // fake.
    return true;
  }
  void startCDPBackupOperationWithDetails(const OperationStartRequest& r) override {
    log.add("core.startCDPBackupOperationWithDetails" + r.toValue().toJson());
  }
  void stopOperationForOpDetails(const OperationStartRequest& r, std::int64_t reason) override {
    // The request's JSON comes first and the reason follows in parentheses, so a reason of 3 ends
    // the entry with "(3)".
    log.add("core.stopOperationForOpDetails" + r.toValue().toJson() + args({std::to_string(reason)}));
  }
  // A fixed answer that leaves no log entry; a test can't see from the log that the question was
  // asked.
  bool isVexloCDPBackupRunning(const OperationStartRequest&) override { return false; }
  void stopVexloCDPBackupOperationWithDetails(const OperationStartRequest& r) override {
    log.add("core.stopVexloCDPBackupOperationWithDetails" + r.toValue().toJson());
  }
};

struct FakeBackupDatabase : BackupDatabaseService {
  explicit FakeBackupDatabase(CallLog& l) : log(l) {}
  CallLog& log;
  // The test sets this number; it is returned for any user, profile and type, so the log is where
  // to check which one was asked about.
  std::int64_t emptyChecksums = 0;
  std::int64_t getEmptyChecksumTotalFileCountForProfile(const std::string& u, const std::string& p,
                                                        const std::string& t) override {
    log.add("db.getEmptyChecksumTotalFileCountForProfile" + args({u, p, t}));
    return emptyChecksums;
  }
  void copyMainDBToCacheDB(const std::string& u, const std::string& p) override {
    log.add("db.copyMainDBToCacheDB" + args({u, p}));
  }
  void removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser(const std::string& u, const std::string& p) override {
    log.add("db.removeEntriesFromMvfile_cleanupAfterRestoreDeleteForUser" + args({u, p}));
  }
  std::shared_ptr<RegistryObject> startArchiveCleanupDBRecreation(const Value& d, TarselDaemonController*) override {
    log.add("db.startArchiveCleanupDBRecreation" + d.toJson());
    // A new, non-null object on each call. The controller pointer is ignored and doesn't show in
    // the log.
    return std::make_shared<RegistryObject>();
  }
};

struct FakeEnumeration : EnumerationService {
  explicit FakeEnumeration(CallLog& l) : log(l) {}
  CallLog& log;
  bool backupRunning = false;
  // The capital S is part of the logged name, and matching is case-sensitive:
  // "enumeration.startEnumeration" finds the method below but not this one.
  void StartEnumerationForDedupAccounts() override { log.add("enumeration.StartEnumerationForDedupAccounts"); }
  void startEnumeration(const Value& d) override { log.add("enumeration.startEnumeration" + d.toJson()); }
  void insertFilesDB(const Value& d) override { log.add("enumeration.insertFilesDB" + d.toJson()); }
  void deleteFilesDB(const Value& d) override { log.add("enumeration.deleteFilesDB" + d.toJson()); }
  void excludeSettingsChanged(const Value& d) override { log.add("enumeration.excludeSettingsChanged" + d.toJson()); }
  void saveDeviceInfoWithDict(const Value& d) override { log.add("enumeration.saveDeviceInfoWithDict" + d.toJson()); }
  void performArchiveCleanup(const Value& d) override { log.add("enumeration.performArchiveCleanup" + d.toJson()); }
  void resetBackupStatusForAllFilesForUserProfile(const Value& d) override {
    log.add("enumeration.resetBackupStatusForAllFilesForUserProfile" + d.toJson());
  }
  // Only logs. It doesn't add a profile to countdowns, so a test that needs a running countdown
  // inserts the profile itself.
  void initiateBackupTimer(const Value& d) override { log.add("enumeration.initiateBackupTimer" + d.toJson()); }
  std::set<std::string> countdowns;  // profiles whose countdown runs
  // The query is logged whatever the answer, and asking doesn't remove the profile, so repeated
  // calls agree until the test changes the set.
  bool validateBackupTimer(const std::string& p) override {
    log.add("enumeration.validateBackupTimer" + args({p}));
    return countdowns.count(p) > 0;
  }
  void enumerationNowFromSetting(const std::string& u, const std::string& p) override {
    log.add("enumeration.enumerationNowFromSetting" + args({u, p}));
  }
  void stopLocalBackupAndStartOnlineBackup(const std::string& u, const std::string& p) override {
    log.add("enumeration.stopLocalBackupAndStartOnlineBackup" + args({u, p}));
  }
  void reStartEnumerationForUser(const std::string& u) override { log.add("enumeration.reStartEnumerationForUser" + args({u})); }
  void callForPerformSyncCheck(const Value& d) override { log.add("enumeration.callForPerformSyncCheck" + d.toJson()); }
  void getLastIndexAndUpdate(const std::string& u, const std::string& p) override {
    log.add("enumeration.getLastIndexAndUpdate" + args({u, p}));
  }
  // The entry lists p before u, the reverse of most neighbours, because the parameters arrive in
  // that order. The final bool is not logged.
  void updateFileDetailsClient(const std::string& p, const std::string& u, const std::string& t, bool) override {
    log.add("enumeration.updateFileDetailsClient" + args({p, u, t}));
  }
  // One flag answers for any user and profile; the arguments show only in the log.
  bool isAnyBackupRinning(const std::string& u, const std::string& p) override {
    log.add("enumeration.isAnyBackupRinning" + args({u, p}));
    return backupRunning;
  }
};

struct FakeContinuousProtection : ContinuousProtectionControl {
  explicit FakeContinuousProtection(CallLog& l) : log(l) {}
  CallLog& log;
  // These stay empty until the test fills them. initializeCDPControllerForUser logs its arguments
  // but doesn't store them here.
  std::string user, profile;
  bool running = false;
  void setDaemonController(TarselDaemonController*) override { log.add("cdp.setDaemonController"); }
  void initializeCDPControllerForUser(const std::string& u, const std::string& p) override {
    log.add("cdp.initializeCDPControllerForUser" + args({u, p}));
  }
  std::string userName() const override { return user; }
  std::string profileName() const override { return profile; }
  bool isCDPRunning() const override { return running; }
  // Shares one flag with isCDPRunning, so the two answers can't disagree in a test.
  bool hasRunningWatcher() const override { return running; }
  // Leaves the running flag as it was. Code that asks again after a stop still hears true unless
  // the test lowers the flag.
  void stopCDPController() override { log.add("cdp.stopCDPController"); }
  void changeBackupSetArray() override { log.add("cdp.changeBackupSetArray"); }
  void timerCallForInitilazeCDP(const Value& d) override { log.add("cdp.timerCallForInitilazeCDP" + d.toJson()); }
  void receivedCDPUpdateMessageWithDetails(const Value& d) override {
    log.add("cdp.receivedCDPUpdateMessageWithDetails" + d.toJson());
  }
};

struct FakeScheduler : SchedulerService {
  explicit FakeScheduler(CallLog& l) : log(l) {}
  CallLog& log;
  // Empty by default, which the getter passes on as "no start time"; an empty string would be a
  // different answer.
  std::optional<std::string> startTime;
  void inititalizeScheduler() override { log.add("scheduler.inititalizeScheduler"); }
  void startScheduleWatching() override { log.add("scheduler.startScheduleWatching"); }
  void setDaemonController(TarselDaemonController*) override { log.add("scheduler.setDaemonController"); }
  // Flags are written as YES or NO. The leading std::string makes the + join strings, since two
  // character pointers can't be added.
  void setIsCDP(bool cdp) override { log.add(std::string("scheduler.setIsCDP(") + (cdp ? "YES" : "NO") + ")"); }
  std::optional<std::string> operationStartTime() const override { return startTime; }
  void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& u, const std::string& p) override {
    log.add("scheduler.removeAllSchJobFromAllProfileForAUserFromPlist" + args({u, p}));
  }
  // The entry keeps the parameter order, so here the user argument comes last and not first as in
  // the method above.
  void stopProgressChannel(const std::string& o, const std::string& t, const std::string& p,
                           const std::string& u) override {
    log.add("scheduler.stopProgressChannel" + args({o, t, p, u}));
  }
};

struct FakeLocalDatabase : LocalDatabaseService {
  explicit FakeLocalDatabase(CallLog& l) : log(l) {}
  CallLog& log;
  // Starts as an empty dictionary, not as a default-constructed Value. It is read at each call, so
  // a test can assign new figures between two summaries.
  Value quota = Value::makeDictionary();
  void createCommonDatabaseHandler() override { log.add("ldb.createCommonDatabaseHandler"); }
  void initLDB() override { log.add("ldb.initLDB"); }
  void performPeriodicCleanupOperation() override { log.add("ldb.performPeriodicCleanupOperation"); }
  void deleteRecordInLocalDB(const Value& m) override { log.add("ldb.deleteRecordInLocalDB" + m.toJson()); }
  void updateBackedUpPathsAfterJob() override { log.add("ldb.updateBackedUpPathsAfterJob"); }
  Value getQuotaDetailsForUser(const std::string& u) override {
    log.add("ldb.getQuotaDetailsForUser" + args({u}));
    return quota;
  }
};

struct FakeServerDatabase : ServerDatabaseService {
  explicit FakeServerDatabase(CallLog& l) : log(l) {}
  CallLog& log;
  void startAsyncServerDBDownload() override { log.add("serverdb.startAsyncServerDBDownload"); }
  void startAccountDBDownloadTimer() override { log.add("serverdb.startAccountDBDownloadTimer"); }
  // The details are only recorded; no result comes back to the caller from this fake.
  void deduplicationCheckMethodWithDetails(const Value& d) override {
    log.add("serverdb.deduplicationCheckMethodWithDetails" + d.toJson());
  }
};

struct FakeRemoteAccess : RemoteAccessService {
  explicit FakeRemoteAccess(CallLog& l) : log(l) {}
  CallLog& log;
  bool adminOperationMoved = false;
  void setDaemonControllerInstance(TarselDaemonController*) override { log.add("remote.setDaemonControllerInstance"); }
  void startRemoteManage() override { log.add("remote.startRemoteManage"); }
  void startAdminChannel() override { log.add("remote.startAdminChannel"); }
  void receiveWakeNotification() override { log.add("remote.receiveWakeNotification"); }
  void receiveSleepNotification() override { log.add("remote.receiveSleepNotification"); }
  void networkReachability(const Value& o) override { log.add("remote.networkReachability" + o.toJson()); }
  // The channel pointer is left out because an address would differ from run to run; the entry
  // holds the details alone.
  void invokeConnectedChannels(const std::shared_ptr<RegistryChannel>&, const Value& d) override {
    log.add("remote.invokeConnectedChannels" + d.toJson());
  }
  void checkForRemoteManageIpChangeWithUserInfo(const Value& l, const std::string& p) override {
    log.add("remote.checkForRemoteManageIpChangeWithUserInfo" + l.toJson() + args({p}));
  }
  void resetRemoteOnLoginForUser(const std::string& u, const std::string& p) override {
    log.add("remote.resetRemoteOnLoginForUser" + args({u, p}));
  }
  void pullLockDetailsForUser(const std::string& u, const std::string& p) override {
    log.add("remote.pullLockDetailsForUser" + args({u, p}));
  }
  void resetAdminChannelForAdmin(const std::string& a, const std::string& s, const std::string& p) override {
    log.add("remote.resetAdminChannelForAdmin" + args({a, s, p}));
  }
  void stopAndStartAdminChannelforUser(const std::string& u, const std::string& p,
                                       const std::optional<std::string>& prev) override {
    // An absent previous value is written as "-", giving "(u,p,-)", while an empty one gives
    // "(u,p,)". The two cases stay apart in the log.
    log.add("remote.stopAndStartAdminChannelforUser" + args({u, p, prev.value_or("-")}));
  }
  // The error string isn't logged, so a check on this entry can't tell a failure report from one
  // without an error.
  void sendLastActivityStatusNotificationWithErrorString(const std::optional<std::string>&, const std::string& u,
                                                         const std::string& p) override {
    log.add("remote.sendLastActivityStatusNotificationWithErrorString" + args({u, p}));
  }
  void stopPropagationChannelforUser(const std::string& u, const std::string& p) override {
    log.add("remote.stopPropagationChannelforUser" + args({u, p}));
  }
  void stopConnectedChannelForUser(const std::string& u) override { log.add("remote.stopConnectedChannelForUser" + args({u})); }
  void stopAdminChannelForUser(const std::string& u) override { log.add("remote.stopAdminChannelForUser" + args({u})); }
  // Runs before a removal is logged (a test holds it there).
  std::function<void(const std::string& user)> beforeRemoval;
  void removeAllSettingFilesForUser(const std::string& u, bool) override {
    // Called before the entry is added, so while a test holds a removal here the log doesn't list
    // it yet, and other calls can be shown to run or wait meanwhile.
    if (beforeRemoval) beforeRemoval(u);
    log.add("remote.removeAllSettingFilesForUser" + args({u}));
  }
  void removeSettingFilesForUserInProfile(const std::string& u, const std::string& p, bool) override {
    log.add("remote.removeSettingFilesForUserInProfile" + args({u, p}));
  }
  void updateBackupSetSizeDetails(bool online, const std::string& u, const std::string& p, const Value&,
                                  bool shouldUpdateDB) override {
    // Both flags become words: an online update that should reach the database reads
    // "(online,u,p,db)", a local one that should not reads "(local,u,p,-)". The size details
    // themselves are not logged.
    log.add("remote.updateBackupSetSizeDetails" + args({online ? "online" : "local", u, p, shouldUpdateDB ? "db" : "-"}));
  }
  // The answer comes from adminOperationMoved whatever the arguments are; its default of false
  // means no operation has moved.
  bool hasAdminOperationForParentWithOtherServer(const std::string& a, const std::string& s) override {
    log.add("remote.hasAdminOperationForParentWithOtherServer" + args({a, s}));
    return adminOperationMoved;
  }
};

// One fake controller class serves the three kinds; its calls carry its kind.
struct FakeOperationController : VexloOperationControl, VexloLocalOperationControl, RestoreOperationControl {
  // The kind is the prefix of each entry this object logs, such as "online.stopProcess" or
  // "restore.stopProcess". An override serves each base that declares that method.
  FakeOperationController(CallLog& l, std::string k) : log(l), kind(std::move(k)) {}
  CallLog& log;
  std::string kind;
  // Answers for the getters below. Apart from localDisk, no method here changes them, so the test
  // sets them by hand.
  bool paused = false, retrying = false, wifiBatch = false, localDisk = false;
  Value pauseState;
  std::string registeredOperation;  // a restore's, as the core told it
  // Runs inside each start (a start that ends at once calls the core back).
  std::function<void(FakeOperationController&)> onStart;
  // Called last in each start method, after its entries are logged, so whatever the hook causes
  // comes later in the log. The hook receives this controller and may call back into the core
  // before the start has returned.
  void started() {
    if (onStart) onStart(*this);
  }
  void note(const std::string& call) { log.add(kind + "." + call); }
  void stopProcess() override { note("stopProcess"); }
  // Pausing and resuming leave the paused flag alone; mBackupPaused() reports a pause only when
  // the test has set the flag.
  void pauseProcess() override { note("pauseProcess"); }
  void resumeProcess() override { note("resumeProcess"); }
  bool mBackupPaused() const override { return paused; }
  Value getPauseStateInfo() const override { return pauseState; }
  bool isRetry() const override { return retrying; }
  void setIsRemoteStart(bool v) override { note(std::string("setIsRemoteStart(") + (v ? "YES" : "NO") + ")"); }
  void setMainController(TarselDaemonController*) override { note("setMainController"); }
  // Differs from setProfileName further down only in the case of one letter. They are separate
  // methods, and their entries keep the difference.
  void setprofileName(const std::string& p) override { note("setprofileName(" + p + ")"); }
  void setUserDetails(const std::string& u) override { note("setUserDetails(" + u + ")"); }
  void setDBmanager(const std::shared_ptr<RegistryObject>&) override { note("setDBmanager"); }
  void backupInitialise() override {
    note("backupInitialise");
    started();
  }
  // Logged without its value: the entry proves that the setter was called, not what it was given.
  // The same goes for the other setters here whose parameter has no name.
  void setIsBackupSetChange(bool) override { note("setIsBackupSetChange"); }
  void bandwidthThrottleChange(const Value& v) override { note("bandwidthThrottleChange(" + v.toJson() + ")"); }
  void setIsTimerBackup(bool) override { note("setIsTimerBackup"); }
  void setIsVerifyNowButtonClicked(bool) override { note("setIsVerifyNowButtonClicked"); }
  void setIsExcludeModified(bool) override { note("setIsExcludeModified"); }
  void setMpcName(const std::string& n) override { note("setMpcName(" + n + ")"); }
  void setMCurrentDestinationDrive(const std::string& d) override { note("setMCurrentDestinationDrive(" + d + ")"); }
  void setMSelectedVolume(const std::string& v) override { note("setMSelectedVolume(" + v + ")"); }
  void setIsFatFS(bool v) override { note(std::string("setIsFatFS(") + (v ? "YES" : "NO") + ")"); }
  void setMIsWifiDevice(bool v) override { note(std::string("setMIsWifiDevice(") + (v ? "YES" : "NO") + ")"); }
  void setIsBackupStoppedDueToTimer(bool) override { note("setIsBackupStoppedDueToTimer"); }
  bool isWifiBatchStarted() const override { return wifiBatch; }
  void setIsSearchRestore(bool) override { note("setIsSearchRestore"); }
  void setIsDedupTrashRestore(bool v) override { note(std::string("setIsDedupTrashRestore(") + (v ? "YES" : "NO") + ")"); }
  // Unlike the other flag setters, this one stores its value, so mIsLocalDiskRestore() gives back
  // what the core set. The entry doesn't show the value.
  void setMIsLocalDiskRestore(bool v) override { localDisk = v; note("setMIsLocalDiskRestore"); }
  bool mIsLocalDiskRestore() const override { return localDisk; }
  // Stored but not logged, so a test has to read registeredOperation; searching the log for this
  // call finds nothing.
  void setRegisteredOperation(const std::string& o) override { registeredOperation = o; }
  void setProfileName(const std::string& p) override { note("setProfileName(" + p + ")"); }
  void setIsSnapShot(bool) override { note("setIsSnapShot"); }
  void setSnapShotEndDate(const Value&) override { note("setSnapShotEndDate"); }
  void setDestDrive(const std::string& d) override { note("setDestDrive(" + d + ")"); }
  void setIsFolderVersionRestore(bool v) override {
    note(std::string("setIsFolderVersionRestore(") + (v ? "YES" : "NO") + ")");
  }
  void setFolderVersion(std::int64_t v) override { note("setFolderVersion(" + std::to_string(v) + ")"); }
  void setOnlineDeviceId(const std::string& d) override { note("setOnlineDeviceId(" + d + ")"); }
  void setOnlineNickName(const std::string& n) override { note("setOnlineNickName(" + n + ")"); }
  // Only the first of the three arguments reaches the log.
  void initializeRestoreAtLocation(const Value& l, const Value&, const Value&) override {
    note("initializeRestoreAtLocation(" + l.toJson() + ")");
    started();
  }
  void performVersionRestore(const VersionRestoreChoice& choice) override {
    note("performVersionRestore");
    // A second entry carries the choice, with its three fields separated by spaces:
    // "restore.version(path version name)". The plain entry above it lets a test check the call
    // without knowing the fields.
    note("version(" + choice.versionFilePath + " " + choice.versionSelected + " " + choice.mpcName + ")");
    started();
  }
};

struct FakeOperationControllers : OperationControllerFactory {
  explicit FakeOperationControllers(CallLog& l) : log(l) {}
  CallLog& log;
  // Controllers in the order they were made, whatever their kind. The shared pointers keep each
  // one alive for inspection after the core has let go of it.
  std::vector<std::shared_ptr<FakeOperationController>> made;
  // Copied when a controller is made: set it before the operation begins, because a later change
  // doesn't reach controllers that already exist.
  std::function<void(FakeOperationController&)> onStart;  // given to each controller made
  std::shared_ptr<VexloOperationControl> makeVexloOperationController() override {
    log.add("controllers.makeVexloOperationController");
    made.push_back(std::make_shared<FakeOperationController>(log, "online"));
    // Set before the pointer is returned, so the core can't start the controller without its hook.
    made.back()->onStart = onStart;
    return made.back();
  }
  std::shared_ptr<VexloLocalOperationControl> makeVexloLocalOperationController() override {
    log.add("controllers.makeVexloLocalOperationController");
    made.push_back(std::make_shared<FakeOperationController>(log, "local"));
    made.back()->onStart = onStart;
    return made.back();
  }
  std::shared_ptr<RestoreOperationControl> makeRestoreOperationController() override {
    log.add("controllers.makeRestoreOperationController");
    made.push_back(std::make_shared<FakeOperationController>(log, "restore"));
    made.back()->onStart = onStart;
    return made.back();
  }
};

// One object stands behind eight services, and the prefix of an entry tells which one was called:
// session, housekeeping, power, uninstall, jobs, requests, size or usage.
struct FakeWatchers : SessionWatchService, HousekeepingService, PowerWatchService, UninstallWatchService,
                      JobCommandService, ServiceRequestsService, SizeCalculationService, LocalBackupUsageService {
  explicit FakeWatchers(CallLog& l) : log(l) {}
  CallLog& log;
  void startConsoleUserDetector() override { log.add("session.startConsoleUserDetector"); }
  void updateSchedularPauseState() override { log.add("session.updateSchedularPauseState"); }
  void checkForApplicationSupportFolders() override { log.add("housekeeping.checkForApplicationSupportFolders"); }
  void cleanupLogFiles() override { log.add("housekeeping.cleanupLogFiles"); }
  void monitorVolumes() override { log.add("housekeeping.monitorVolumes"); }
  void startCheckForUpdateTimer() override { log.add("housekeeping.startCheckForUpdateTimer"); }
  void checkForStopTransferTimer() override { log.add("housekeeping.checkForStopTransferTimer"); }
  void startPeriodicCleanupTimer() override { log.add("housekeeping.startPeriodicCleanupTimer"); }
  void clearSchedulerBackupStatus() override { log.add("housekeeping.clearSchedulerBackupStatus"); }
  void deleteProcessFilesForAllAccounts() override { log.add("housekeeping.deleteProcessFilesForAllAccounts"); }
  // The cast drops the fraction, so 90.9 is logged as "(90)". Without it std::to_string would
  // write a double with six decimals.
  void startIdleTimer(double s) override { log.add("power.startIdleTimer(" + std::to_string(static_cast<int>(s)) + ")"); }
  void sleepEventHandler() override { log.add("power.sleepEventHandler"); }
  void wakeEventHandler() override { log.add("power.wakeEventHandler"); }
  void constructNWReachablityObject() override { log.add("power.constructNWReachablityObject"); }
  void launchWather() override { log.add("uninstall.launchWather"); }
  void moveTarselAppUninstaller() override { log.add("uninstall.moveTarselAppUninstaller"); }
  void killPreviousMervoSchRsyncExcutables() override { log.add("jobs.killPreviousMervoSchRsyncExcutables"); }
  void createEngineRunners() override { log.add("jobs.createEngineRunners"); }
  void releaseRequiredDictionaryForBackup() override { log.add("jobs.releaseRequiredDictionaryForBackup"); }
  void cleanExecutables() override { log.add("jobs.cleanExecutables"); }
  void bandwidthThrottleVaclueChange(const Value& d) override { log.add("jobs.bandwidthThrottleVaclueChange" + d.toJson()); }
  void cancelBackupProcess() override { log.add("jobs.cancelBackupProcess"); }
  void showProgress() override { log.add("jobs.showProgress"); }
  void CheckFullDiskAccessPermissionOfDaemon(const Value& d) override {
    log.add("requests.CheckFullDiskAccessPermissionOfDaemon" + d.toJson());
  }
  void senndFDAMessageToMonitor(const Value& d) override { log.add("requests.senndFDAMessageToMonitor" + d.toJson()); }
  void updateCacheDBSkip(const std::string& u, const std::string& p) override {
    log.add("requests.updateCacheDBSkip" + args({u, p}));
  }
  void stopSyncForUser(const std::string& u, const std::string& p) override {
    log.add("requests.stopSyncForUser" + args({u, p}));
  }
  void createSizeCalculators() override { log.add("size.createSizeCalculators"); }
  void reStartSizeCalacualtion(bool local) override {
    log.add(std::string("size.reStartSizeCalacualtion(") + (local ? "YES" : "NO") + ")");
  }
  void StopSizeCalculationOfUIDisplay() override { log.add("size.StopSizeCalculationOfUIDisplay"); }
  void CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(const std::string& u) override {
    log.add("size.CalculateSizeOnTarselAppLaunchAndSuccessfullLogin" + args({u}));
  }
  // The value is not recorded, here or in the local counterpart below; the entry shows the call
  // alone.
  void setShouldOnlineBackupsetChanged(bool) override { log.add("size.setShouldOnlineBackupsetChanged"); }
  void setShouldLocalBackupsetChanged(bool) override { log.add("size.setShouldLocalBackupsetChanged"); }
  void stopOnlineBackgroundSizeCalculator() override { log.add("size.stopOnlineBackgroundSizeCalculator"); }
  void stopLocalBackgroundSizeCalculator() override { log.add("size.stopLocalBackgroundSizeCalculator"); }
  // This name is also the beginning of the next method's name, so a prefix search for it finds
  // entries of both. Use calls() and compare whole entries to tell them apart.
  void uploadLocalBackupQuota() override { log.add("usage.uploadLocalBackupQuota"); }
  void uploadLocalBackupQuotaForUser(const std::string& u, const std::string& p) override {
    log.add("usage.uploadLocalBackupQuotaForUser" + args({u, p}));
  }
};

// Every service as a recording fake over one log.
// The account service as a table of accounts and their passwords: a sign-in
// is confirmed only with its account's password; the rest is refused.
class FakeAccountService final : public AccountCredentialCheck {
 public:
  Verdict confirm(const std::string& account, const std::string& password) override {
    std::lock_guard lock(mu_);
    // Noted before the verdict, so refused and unknown accounts are listed too, and repeated
    // questions appear once per call. The password is not kept.
    asked_.push_back(account);
    // A find instead of operator[], which would add an unknown account with an empty password and
    // then confirm a sign-in that gave an empty one.
    auto it = passwords_.find(account);
    // The end check must come first, because the iterator of an unknown account can't be
    // dereferenced.
    return it != passwords_.end() && it->second == password ? Verdict::Confirmed : Verdict::Refused;
  }
  void setPassword(const std::string& account, const std::string& password) {
    std::lock_guard lock(mu_);
    // Adds the account or replaces its password, so a test can change a password between two
    // sign-ins.
    passwords_[account] = password;
  }
  // The accounts asked about, oldest first.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Guards both the table and the list, since sign-ins may be checked on another thread while the
  // test reads or changes them.
  mutable std::mutex mu_;
  std::map<std::string, std::string> passwords_;
  std::vector<std::string> asked_;
};

struct AllFakes {
  // Must stay the first member. Members are built in declaration order and destroyed in reverse,
  // so the log exists before the fakes take a reference to it and is still there when AllFakes
  // releases them. Its mutex also makes AllFakes impossible to copy or move, which keeps that
  // reference valid.
  CallLog log;
  std::shared_ptr<FakeCoreOperations> core = std::make_shared<FakeCoreOperations>(log);
  std::shared_ptr<FakeBackupDatabase> db = std::make_shared<FakeBackupDatabase>(log);
  std::shared_ptr<FakeEnumeration> enumeration = std::make_shared<FakeEnumeration>(log);
  std::shared_ptr<FakeContinuousProtection> cdp = std::make_shared<FakeContinuousProtection>(log);
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(log);
  std::shared_ptr<FakeLocalDatabase> ldb = std::make_shared<FakeLocalDatabase>(log);
  std::shared_ptr<FakeServerDatabase> serverdb = std::make_shared<FakeServerDatabase>(log);
  std::shared_ptr<FakeRemoteAccess> remote = std::make_shared<FakeRemoteAccess>(log);
  std::shared_ptr<FakeOperationControllers> controllers = std::make_shared<FakeOperationControllers>(log);
  std::shared_ptr<FakeWatchers> watchers = std::make_shared<FakeWatchers>(log);
  // The one fake built without the log; what it was asked is read through asked().
  std::shared_ptr<FakeAccountService> accountService = std::make_shared<FakeAccountService>();

  // Copies the shared pointers, not the fakes, so repeated calls give the same objects, and
  // changes a test makes to a fake afterwards are seen by the controller.
  DaemonServices services() const {
    DaemonServices s;
    s.coreOperations = core;
    s.backupDatabase = db;
    s.enumeration = enumeration;
    s.continuousProtection = cdp;
    s.scheduler = scheduler;
    s.localDatabase = ldb;
    s.serverDatabase = serverdb;
    s.remoteAccess = remote;
    s.operationControllers = controllers;
    // The same watchers object fills this and the next seven fields, each through a different
    // interface.
    s.sessionWatch = watchers;
    s.housekeeping = watchers;
    s.powerWatch = watchers;
    s.uninstallWatch = watchers;
    s.jobCommands = watchers;
    s.serviceRequests = watchers;
    s.sizeCalculation = watchers;
    s.localBackupUsage = watchers;
    s.accountCheck = accountService;
    return s;
  }
};

}  // namespace tarsel::test

namespace tarsel::test {

// A de-duplicating enumeration as the registry stores it.
struct FakeEnumerationControl : RegistryEnumeration, DedupEnumerationControl {
  // The user is part of the log prefix, as in "enumeration[u].stopEnumeration". This keeps several
  // enumerations apart, and apart from the "enumeration." entries of FakeEnumeration.
  FakeEnumerationControl(CallLog& l, std::string u) : log(l), user(std::move(u)) {}
  CallLog& log;
  std::string user;
  // Set by the test and never changed by the methods: after stopEnumeration() the object still
  // reports inProgress as it was.
  bool inProgress = false, cdpEnumeration = false;
  int checksumStatus = 0;
  bool isEnumerationProgress() const override { return inProgress; }
  bool isSyncCheckDone() const override { return false; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  bool didSkipSyncCheck() const override { return false; }
  int checksumCreationStatus() const override { return checksumStatus; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return false; }
  std::string userName() const override { return user; }
  bool isCDPEnumerationRunning() const override { return cdpEnumeration; }
  void stopEnumeration() override { log.add("enumeration[" + user + "].stopEnumeration"); }
  void sendCurrentFileCountAndSizeToClient() override {
    log.add("enumeration[" + user + "].sendCurrentFileCountAndSizeToClient");
  }
  // The value is dropped here and in the next method, so both settings leave the same entry.
  void setIsBackupInitiatedChecksum(bool) override { log.add("enumeration[" + user + "].setIsBackupInitiatedChecksum"); }
  void cdpCheckSumCalculation(bool) override { log.add("enumeration[" + user + "].cdpCheckSumCalculation"); }
  void performCDPOperationOnBackupOrEnumerationCompletion() override {
    log.add("enumeration[" + user + "].performCDPOperationOnBackupOrEnumerationCompletion");
  }
};

// A profile's remote-management channel as the registry stores it.
struct FakeChannel : RemoteManagementChannel {
  explicit FakeChannel(std::string u) : user(std::move(u)) {}
  std::string user;
  // Does nothing and logs nothing, as this fake has no log; a stop sent to a channel leaves no
  // trace that a test could check.
  void setStopOperation(bool) override {}
  std::string userName() const override { return user; }
};

}  // namespace tarsel::test
