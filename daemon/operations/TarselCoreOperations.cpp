/*
 * Turns start, pause, resume and stop requests into calls on one coordinator, and supplies the
 * adapters through which controllers and managers reach the daemon, the user registry and the
 * machine tables. setDaemonController has to run before any start, because it builds the
 * coordinator. A start first passes processExtraSettingsForOperationWithDetails, which may stop a
 * conflicting backup. The coordinator gets its controllers through Owner, and each controller uses
 * ControllerSide to make its manager and run it on a thread kept in workers_. daemon_ is guarded
 * by daemonMu_ and cleared first on destruction; workers_ is guarded by workersMu_.
 */
#include "daemon/operations/TarselCoreOperations.h"

#include "daemon/core/services/DaemonServices.h"
#include "daemon/database/controller/DataBaseControllerRegistry.h"
#include "daemon/operations/OperationRequest.h"
#include "daemon/operations/controllers/TarselIntercativeBackupOperationController.h"
#include "daemon/operations/controllers/TarselInteractiveRestoreOperationController.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/process/ProcessLookup.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/users/RegistryDatabaseUpdater.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// The pipeline without a mount table: no volume is mounted, no space known.
class NoVolumes final : public MountTable {
 public:
  std::vector<MountEntry> mounts() const override { return {}; }
  std::vector<std::string> mountRoots() const override { return {}; }
  std::optional<VolumeSpace> spaceOf(const std::string&) const override { return std::nullopt; }
  std::string startupVolumePath() const override { return "/"; }
};


}  // namespace

TarselCoreOperations::TarselCoreOperations(Services services) : services_(std::move(services)) {
  // From here on services_.mounts is not null, so managerServices can hand out its raw pointer and
  // the machine tables have a mount table to ask.
  if (!services_.mounts) services_.mounts = std::make_shared<NoVolumes>();  // none: no volumes
}

TarselCoreOperations::~TarselCoreOperations() {
  {
    // The writer lock waits for a sendProgress that still holds the reader lock, so no frame is
    // halfway out when the pointer is cleared.
    WriterMutexLock lock(daemonMu_);
    daemon_ = nullptr;  // no frame goes out from here on
  }
  // Cancel before joining: the joins below wait for each manager's work to return, and without the
  // cancel they would last as long as the operations themselves.
  if (coordinator_)
    for (const auto& c : coordinator_->getAllOperationController())
      c->cancelOperationWithDetails(OperationStartRequest{});
  // The list is swapped out under the lock and joined without it. A finishing thread takes
  // workersMu_ to set its done flag, so joining while holding the lock would deadlock.
  std::vector<Worker> workers;
  {
    MutexLock lock(workersMu_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

void TarselCoreOperations::launch(std::function<void()> work) {
  // Shared by the list entry and the thread's closure, so the flag stays valid whichever of the
  // two goes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(workersMu_);
  // Join the threads of operations that have ended.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // done is set under workersMu_, which is held here. A flag seen as true therefore means the
    // thread has already released the lock and is about to return, so the join is short and cannot
    // deadlock. An operation that launches another from its own thread is not joined by itself,
    // since its flag is still false.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // The lock is held until the entry is in the list, so even work that ends at once cannot report
  // done before it is listed. The work itself runs without the lock and may call launch again.
  workers_.push_back(Worker{std::thread([this, work = std::move(work), done] {
                              work();
                              // Setting the flag under the mutex keeps waitForIdle from missing
                              // the wake-up between testing the flags and going to sleep.
                              MutexLock l(workersMu_);
                              done->store(true);
                              workersCv_.notify_all();
                            }),
                            done});
}

// Idle means that each listed worker has set its flag, not that it was joined: ended threads stay
// in workers_ until the next launch or the destructor. An empty list returns at once.
void TarselCoreOperations::waitForIdle() {
  MutexLock lock(workersMu_);
  workersCv_.wait(lock.native(), [this]() TARSEL_REQUIRES(workersMu_) {
    for (const auto& w : workers_)
      if (!w.done->load()) return false;
    return true;
  });
}

namespace {

// Any of the four tables may be null. Each method tests the pointers it needs before using them,
// so a missing table gives nullopt, an empty list or false instead of an error.
class MachineTables final : public OperationMachineService {
 public:
  MachineTables(std::shared_ptr<const Accounts> accounts, std::shared_ptr<const ConsoleUser> console,
                std::shared_ptr<const MountTable> mounts, std::shared_ptr<const ProcessTable> processes)
      : accounts_(std::move(accounts)),
        console_(std::move(console)),
        mounts_(std::move(mounts)),
        processes_(std::move(processes)) {}
  std::optional<AccountEntry> profileAccount(const std::string& profile) const override {
    if (!accounts_) return std::nullopt;
    return accounts_->byName(profile);
  }
  std::vector<std::string> volumes() const override {
    std::vector<std::string> out;
    if (mounts_)
      for (const auto& v : mounts_->volumes()) out.push_back(v.mountPoint);
    return out;
  }
  bool isFATFileSystem(const std::string& path) const override {
    return mounts_ && MVUtility::isFATFileSystem(path, *mounts_);
  }
  bool isWifiDiskForUser(const std::string& user) const override {
    return console_ && accounts_ && MVUtility::isWifiDiskForUser(user, *console_, *accounts_);
  }
  bool isTarselWifiDiskForProfile(const std::string& profile) const override {
    return accounts_ && MVUtility::isTarselWifiDiskForProfile(profile, *accounts_);
  }
  bool isDesktopApplicationRunning(const std::string& macUser) const override {
    // Needs both tables: the account table is passed along so that the process lookup can work
    // with the user name. Any result above zero counts as running.
    return processes_ && accounts_ &&
           processIDsForUserName(*processes_, MVLocalizedString("ApplicationName"), macUser, *accounts_) > 0;
  }

 private:
  std::shared_ptr<const Accounts> accounts_;
  std::shared_ptr<const ConsoleUser> console_;
  std::shared_ptr<const MountTable> mounts_;
  std::shared_ptr<const ProcessTable> processes_;
};

// What the user registry records of the cloud accounts.
class RegistryAccounts final : public OperationAccountService {
 public:
  // Borrows the registry by reference, so the daemon that owns it has to outlive every controller
  // and manager that was given this object.
  explicit RegistryAccounts(UserDS& registry) : registry_(registry) {}
  std::int32_t typeOfUser(const std::string& user) const override { return registry_.typeOfUser(user); }
  // Unlike typeOfUser, this can tell an account with no stored type (nullopt) from one with a
  // type. The map is kept in a local because the iterator points into it.
  std::optional<std::int32_t> storedTypeOf(const std::string& user) const override {
    const auto types = registry_.userNameType();
    const auto it = types.find(user);
    if (it == types.end()) return std::nullopt;
    return static_cast<std::int32_t>(it->second);
  }
  std::string vexloServerPort(const std::string& profile) const override { return registry_.getVexloSrvPort(profile); }
  std::string mpcName(const std::string& user) const override { return registry_.currentMPCNameForUser(user); }

 private:
  UserDS& registry_;
};

// The registry's objects of the layers above, when it holds them.
class RegistryObjects final : public OperationObjectsService {
 public:
  explicit RegistryObjects(UserDS& registry) : registry_(registry) {}
  BackupDatabaseAreas dbController(const std::string& user, const std::string& profile) override {
    return BackupDatabaseAreas::of(RegisteredDataBaseController::fromRegistry(registry_.dbControllerForUser(user, profile)));
  }
  // The cast gives null both when the registry holds no object and when it holds one of another
  // class, so callers have to test the result. The same goes for thumbnailManager.
  std::shared_ptr<TarselDBManaging> dbManager(const std::string& user, bool local) override {
    return std::dynamic_pointer_cast<TarselDBManaging>(registry_.dbManagerForUser(user, local));
  }
  std::shared_ptr<TarselThumbnailManaging> thumbnailManager(const ClientUser& user) override {
    return std::dynamic_pointer_cast<TarselThumbnailManaging>(registry_.thumbnailCtrlForUser(user));
  }
  std::shared_ptr<TarselServerDatabaseUpdating> serverDatabaseUpdater(const std::string& user,
                                                                      const std::string& profile) override {
    // Resolved in two steps. An object that implements TarselServerDatabaseUpdating is returned as
    // it is; one that is only a RegistryDatabaseUpdater is wrapped in Registered, which forwards
    // both calls and shares ownership. Anything else, null included, gives nullptr.
    auto object = registry_.serverAccountDatabaseUpdaterForUser(user, profile);
    if (auto own = std::dynamic_pointer_cast<TarselServerDatabaseUpdating>(object)) return own;
    // The server-database layer's updater lives below this library.
    struct Registered final : TarselServerDatabaseUpdating {
      explicit Registered(std::shared_ptr<RegistryDatabaseUpdater> u) : updater(std::move(u)) {}
      void startServerDBWatcher() override { updater->startServerDBWatcher(); }
      void completePedingBackupRecordsUpdates() override { updater->completePedingBackupRecordsUpdates(); }
      std::shared_ptr<RegistryDatabaseUpdater> updater;
    };
    auto updater = std::dynamic_pointer_cast<RegistryDatabaseUpdater>(object);
    return updater ? std::shared_ptr<TarselServerDatabaseUpdating>(std::make_shared<Registered>(std::move(updater)))
                   : nullptr;
  }

 private:
  UserDS& registry_;
};

// The operation logs' factory, bound to the daemon they report to.
class DaemonOperationLogs final : public OperationLogsService {
 public:
  using Factory = std::function<std::shared_ptr<OperationLogsController>(CoreOperationsDaemon& daemon)>;
  DaemonOperationLogs(Factory make, CoreOperationsDaemon& daemon) : make_(std::move(make)), daemon_(daemon) {}
  // Calls the factory without testing it, which holds because makeController creates this object
  // only when a factory was given.
  std::shared_ptr<OperationLogsController> makeLogs() override { return make_(daemon_); }

 private:
  Factory make_;
  CoreOperationsDaemon& daemon_;
};

}  // namespace

std::shared_ptr<const OperationMachineService> makeOperationMachineService(
    std::shared_ptr<const Accounts> accounts, std::shared_ptr<const ConsoleUser> console,
    std::shared_ptr<const MountTable> mounts, std::shared_ptr<const ProcessTable> processes) {
  return std::make_shared<MachineTables>(std::move(accounts), std::move(console), std::move(mounts),
                                         std::move(processes));
}

// The coordinator's owner: makes the controllers and posts parked starts to
// the daemon's main queue.
class TarselCoreOperations::Owner final : public OperationControllerService {
 public:
  // Both references are borrowed. The pipeline owns the coordinator that holds this object, and
  // the queue is that of the daemon present when the coordinator was built.
  Owner(TarselCoreOperations& pipeline, DispatchQueue& main) : pipeline_(pipeline), main_(main) {}
  std::shared_ptr<TarselCoreOperationMainController> makeController(const OperationStartRequest& request) override {
    return pipeline_.makeController(request);
  }
  void postToMain(std::function<void()> work) override { main_.async(std::move(work)); }
  void postToMainAfter(Clock::Duration delay, std::function<void()> work) override {
    main_.asyncAfter(delay, std::move(work));
  }

 private:
  TarselCoreOperations& pipeline_;
  DispatchQueue& main_;
};

// A controller's way to the daemon (frames, the follow-up of a completion)
// and to the pipeline (its manager and the manager's thread). Frames and
// follow-ups stop once the daemon is let go of.
class TarselCoreOperations::ControllerSide final : public OperationProgressService,
                                                   public OperationRunService,
                                                   public OperationFollowUpService {
 public:
  ControllerSide(TarselCoreOperations& pipeline, TarselCoreOperationManagerServices managerServices,
                 std::shared_ptr<LocalBackupUsageService> localBackupUsage)
      : pipeline_(pipeline),
        managerServices_(std::move(managerServices)),
        localBackupUsage_(std::move(localBackupUsage)) {}

  // OperationProgressService
  void sendProgress(const ProgressFrame& frame, const std::string& user, bool toMonitors) override {
    // A shared lock lets several operations send at once, while holding it across both sends keeps
    // the destructor from clearing daemon_ in between.
    ReaderMutexLock lock(pipeline_.daemonMu_);
    auto* daemon = pipeline_.daemon_;
    if (!daemon) return;
    const Value message = frame.toValue();
    // Monitors are an extra audience: the clients of the account get the same message whether or
    // not toMonitors is set.
    if (toMonitors) daemon->monitorMessages().toMonitors(message, 100, std::nullopt);
    daemon->monitorMessages().toClientsOfAccount(message, 100, user);
  }

  // OperationRunService
  std::shared_ptr<CoreOperationManager> makeManager(const CoreOperationManagerInputs& in) override {
    // The factory gets the manager services collected when this controller was made, not a fresh
    // set for each manager.
    if (pipeline_.services_.makeManager) return pipeline_.services_.makeManager(in, managerServices_);
    // No stand-in: without the program's managers no operation starts.
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "No operation manager can be made: the pipeline was given no manager factory", true);
    return nullptr;
  }
  void launch(std::function<void()> work) override { pipeline_.launch(std::move(work)); }

  // OperationFollowUpService: the daemon core's follow-ups. Each answers
  // false when the daemon or the service it needs is missing.
  bool notifyDaemonWithOpCode(const std::string& code, const Value& set, const std::string& user,
                              const std::string& profile) override {
    ReaderMutexLock lock(pipeline_.daemonMu_);
    if (pipeline_.daemon_) pipeline_.daemon_->notifyDaemonWithOpCode(code, set, user, profile);
    return true;
  }
  bool uploadLocalBackupQuota(const std::string& user, const std::string& profile) override {
    // Uses the service captured when the controller was made, so unlike the frames this step does
    // not depend on daemon_ still being set.
    if (!localBackupUsage_) return false;
    localBackupUsage_->uploadLocalBackupQuotaForUser(user, profile);
    return true;
  }
  bool setIsPowerOffAfterScheduleJobCompletion(bool) override { return false; }
  bool stopAllOperationOnMachineAdopt(const std::string& user, const std::string& deviceID) override {
    std::shared_ptr<ServiceRequestsService> requests;
    {
      // Only the copy of the shared pointer is made under the lock. The stop then runs without it,
      // so a long stop does not hold up a writer of daemon_, and the copy keeps the service alive
      // meanwhile.
      ReaderMutexLock lock(pipeline_.daemonMu_);
      if (pipeline_.daemon_) requests = pipeline_.daemon_->services().serviceRequests;
    }
    if (!requests) return false;
    requests->stopAllOperationOnMachineAdoptforUser(user, deviceID);
    return true;
  }
  bool updateTrustInfoForUser(const std::string& user, int value) override {
    if (!pipeline_.services_.machine) return false;
    MVUtility::updateTrustInfoForUser(user, value, *pipeline_.services_.machine);
    return true;
  }
  // The engine says this computer was deleted from the account: every
  // profile of the account is taken out of service and logged out.
  bool stopAllOperationOnMachineDetailsForUser(const std::string& user) override {
    std::shared_ptr<RemoteAccessService> remote;
    {
      // Copied under the lock and called after it, for the same reason as in
      // stopAllOperationOnMachineAdopt.
      ReaderMutexLock lock(pipeline_.daemonMu_);
      if (pipeline_.daemon_) remote = pipeline_.daemon_->services().remoteAccess;
    }
    if (!remote) return false;
    remote->removeAllSettingFilesForUser(user, true);
    return true;
  }

 private:
  TarselCoreOperations& pipeline_;
  const TarselCoreOperationManagerServices managerServices_;
  const std::shared_ptr<LocalBackupUsageService> localBackupUsage_;
};

std::shared_ptr<TarselCoreOperationMainController> TarselCoreOperations::makeController(
    const OperationStartRequest& request) {
  CoreOperationsDaemon* daemon = nullptr;
  {
    // The lock covers only the read of the pointer. The rest of the method uses the daemon without
    // it, so the daemon has to stay alive until the controller is built.
    ReaderMutexLock lock(daemonMu_);
    daemon = daemon_;
  }
  // Without a daemon there is no clock, registry or message path to give a controller, so none is
  // made and the caller gets null.
  if (!daemon) return nullptr;
  TarselCoreOperationMainController::Services s;
  s.clock = &daemon->clock();
  s.machine = makeOperationMachineService(services_.accounts, services_.consoleUser, services_.mounts,
                                         services_.processes);
  // One object fills the progress, run and follow-up roles. The three shared pointers own it
  // together, so it lives as long as any of them is held.
  auto side = std::make_shared<ControllerSide>(*this, managerServices(*daemon), daemon->services().localBackupUsage);
  s.progress = side;
  s.run = side;
  s.followUp = side;
  s.accounts = std::make_shared<RegistryAccounts>(daemon->registry());
  if (services_.makeLogsController) s.logs = std::make_shared<DaemonOperationLogs>(services_.makeLogsController, *daemon);
  // Everything that is not a restore gets the backup controller. Both kinds receive the
  // coordinator as a raw pointer and do not own it.
  if (isRestoreOperation(request.type()))
    return std::make_shared<TarselInteractiveRestoreOperationController>(std::move(s), coordinator_.get());
  return std::make_shared<TarselIntercativeBackupOperationController>(std::move(s), coordinator_.get());
}

// The accounts and mounts are raw pointers into services_, and pipeline is this object, so the
// result must not be used after the pipeline is gone. The destructor joins the manager threads
// before services_ is destroyed. accounts may be null.
TarselCoreOperationManagerServices TarselCoreOperations::managerServices(CoreOperationsDaemon& daemon) {
  TarselCoreOperationManagerServices s;
  s.accounts = services_.accounts.get();
  s.mounts = services_.mounts.get();
  s.clock = &daemon.clock();
  s.accountTypes = std::make_shared<RegistryAccounts>(daemon.registry());
  s.objects = std::make_shared<RegistryObjects>(daemon.registry());
  s.pipeline = this;  // its coordinator says which operations run (none before it is made)
  return s;
}

void TarselCoreOperations::setDaemonController(CoreOperationsDaemon* controller) {
  {
    WriterMutexLock lock(daemonMu_);
    daemon_ = controller;
  }
  // Null only detaches the daemon. A second controller replaces daemon_ but not the coordinator,
  // which keeps the clock, job list, main queue and registry of the first one.
  if (!controller || coordinator_) return;
  TarselCoreOperationsCoordinator::Services s;
  s.clock = &controller->clock();
  s.currentJobs = &controller->currentJobs();
  s.owner = std::make_shared<Owner>(*this, controller->mainQueue());
  s.scheduler = services_.scheduler;
  s.backupCompletion = services_.backupCompletion;
  s.power = services_.power;
  s.accounts = services_.accounts;
  s.accountTypes = std::make_shared<RegistryAccounts>(controller->registry());
  coordinator_ = std::make_unique<TarselCoreOperationsCoordinator>(std::move(s));
}

// ---------------------------------------------------------------------------
// Entries

void TarselCoreOperations::receivedCoreOperationMessageWithDetails(const OperationStartRequest& request) {
  interactiveTrace("Received Message related top core operation from client With details " + request.toValue().toJson());
  performActionForOperation(request);
}

bool TarselCoreOperations::startScheduleOperationWithDetails(const OperationStartRequest& request) {
  // Blocking makes the calling thread wait for a busy slot, and the null pointer means the caller
  // does not learn whether the slot was the reason for a refusal.
  return startScheduleOperation(request, TarselCoreOperationsCoordinator::SlotWait::Blocking, nullptr);
}

bool TarselCoreOperations::startScheduleOperationOnce(const OperationStartRequest& request, bool* slotTaken) {
  return startScheduleOperation(request, TarselCoreOperationsCoordinator::SlotWait::None, slotTaken);
}

bool TarselCoreOperations::startScheduleOperation(const OperationStartRequest& request,
                                                  TarselCoreOperationsCoordinator::SlotWait wait, bool* slotTaken) {
  // Pause, resume and stop go through the general dispatch, which has no result. The answer is
  // then true whatever came of the request; only a start reports success or refusal.
  if (request.actionType() != EStartAction) {
    performActionForOperation(request);
    return true;
  }
  // The start is traced and made here instead of through performActionForOperation, because that
  // method drops the result and uses the default Timer wait, so neither wait nor slotTaken would
  // get through.
  scheduleTrace("========== Inside performActionForOperation ========");
  interactiveTrace("Scheduled start request " + request.toValue().toJson());
  if (!coordinator_) return false;
  scheduleTrace("========== Inside EStartAction ========");
  interactiveTrace("Perform action: Start for operation");
  return startCoreOperationWithDetails(request, wait, slotTaken);
}

void TarselCoreOperations::startCDPBackupOperationWithDetails(const OperationStartRequest& request) {
  (void)startScheduleOperationWithDetails(request);
}

void TarselCoreOperations::performActionForOperation(const OperationStartRequest& request) {
  scheduleTrace("========== Inside performActionForOperation ========");
  if (!coordinator_) return;
  // An action outside these four does nothing. The result of a start is dropped here, so a
  // client's refused start is not reported by this method.
  switch (request.actionType()) {
    case EStartAction:
      scheduleTrace("========== Inside EStartAction ========");
      interactiveTrace("Perform action: Start for operation");
      startCoreOperationWithDetails(request);
      break;
    case EPauseAction:
      interactiveTrace("Perform action: Pause for operation");
      coordinator_->pauseResumeCoreOperationWithPauseState(true, request);
      break;
    case EResumeAction:
      interactiveTrace("Perform action: Resume for operation");
      coordinator_->pauseResumeCoreOperationWithPauseState(false, request);
      break;
    case EStopAction:
      interactiveTrace("Perform action: Stop for operation");
      coordinator_->stopCoreOperationWithDetails(request);
      break;
  }
}

bool TarselCoreOperations::startCoreOperationWithDetails(const OperationStartRequest& request,
                                                         TarselCoreOperationsCoordinator::SlotWait wait,
                                                         bool* slotTaken) {
  // Needs a coordinator; both callers in this class test for it first. True means nothing had to
  // be stopped and the start goes ahead. False means a conflicting backup was just told to stop,
  // so the start is left to the coordinator until that cancellation completes.
  if (processExtraSettingsForOperationWithDetails(request))
    return coordinator_->startCoreOperationWithDetails(request, wait, slotTaken);
  return coordinator_->startOperationOncePreviousCancelledOperationCompletesWithDetails(request, wait, slotTaken);
}

bool TarselCoreOperations::processExtraSettingsForOperationWithDetails(const OperationStartRequest& request) {
  // Becomes false once a stop was sent, which tells the caller to use the deferred start. With
  // extra settings {1, 2} and no continuous backup running it stays true; with {0} the local
  // backup is stopped and it turns false.
  bool answer = true;
  if (const auto& extra = request.data().extraOperationSetting)
    for (const std::int64_t element : *extra)
      if (element == 0) {
        stopLocalBackupAndStartOnlineBackupForUserWithDetails(request);
        answer = false;
      }
  // Testing answer keeps a request that already stopped the local backup from stopping a
  // continuous one as well. Restores and requests without an operation type are let through
  // unchanged.
  if (request.operationType && answer && request.isBackup() && isVexloCDPBackupRunning(request)) {
    stopVexloCDPBackupOperationWithDetails(request);
    answer = false;
  }
  return answer;
}

void TarselCoreOperations::stopOperationForOpDetails(const OperationStartRequest& partial, std::int64_t reason) {
  interactiveTrace("stop backup operation for OpDetails " + partial.toValue().toJson());
  if (!coordinator_) return;
  // The same members, as a stop for the reason.
  OperationStartRequest stop;
  // Only these six identifying members are carried over. The action and data of partial are left
  // behind, so a caller can pass a request meant for something else and still get a plain stop.
  stop.userName = partial.userName;
  stop.profileName = partial.profileName;
  stop.operationType = partial.operationType;
  stop.startType = partial.startType;
  stop.serverType = partial.serverType;
  stop.detailedType = partial.detailedType;
  stop.action = EStopAction;
  stop.mutableData().cancelType = reason;
  coordinator_->stopCoreOperationWithDetails(stop);
}

namespace {

// A partial request naming the account and profile of `request` and the operation type.
OperationStartRequest partialFor(const OperationStartRequest& request, OperationType type) {
  // Start, server and detailed type stay unset; a caller that wants to name one particular run
  // fills them in afterwards.
  OperationStartRequest partial;
  partial.userName = request.userName;
  partial.profileName = request.profileName;
  partial.operationType = type;
  return partial;
}

}  // namespace

// Sends only the stop. The online backup is started by startCoreOperationWithDetails, once
// processExtraSettingsForOperationWithDetails has answered false.
void TarselCoreOperations::stopLocalBackupAndStartOnlineBackupForUserWithDetails(const OperationStartRequest& request) {
  interactiveTrace("Stop Local Backup And Start Online Backup");
  stopOperationForOpDetails(partialFor(request, LocalBackup), StopSuperseded);
}

bool TarselCoreOperations::isVexloCDPBackupRunning(const OperationStartRequest& request) {
  if (!coordinator_) return false;
  // Only the start type of the backup found for this account and profile decides. A backup started
  // by hand or by the schedule gives false, as does having no backup at all.
  const auto c = coordinator_->getBackupOpControllerForUser(request.userName, request.profile());
  return c && c->operationStartType() == VexloCDPStartType;
}

void TarselCoreOperations::stopVexloCDPBackupOperationWithDetails(const OperationStartRequest& request) {
  // Tested again because this is also an entry of its own: without a continuous backup, the stop
  // below could be sent when there is nothing of that kind to end.
  if (!isVexloCDPBackupRunning(request)) return;
  interactiveTrace("Stopping Vexlo CDP backup operation");
  OperationStartRequest partial = partialFor(request, OnlineBackup);
  partial.startType = VexloCDPStartType;
  partial.detailedType = OnlineBackupOp;
  partial.serverType = StorageServiceServerType;
  stopOperationForOpDetails(partial, StopSuperseded);
  interactiveTrace("Stopped Vexlo CDP backup operation");
}

void TarselCoreOperations::stopBackupAndRestartEnumerationAndBackupWithDetails(const Value& details) {
  using namespace request_keys;
  if (!coordinator_) return;
  const std::string user = details.stringFor(kUserName);
  const std::string profile = details.stringFor(kProfileName);
  // A missing reason reads as 0 and is passed on unchanged as the cancel type of the stop.
  const auto reason = details.integerFor(kCancelType, 0);
  CoreOperationsDaemon* daemon = nullptr;
  {
    ReaderMutexLock lock(daemonMu_);
    daemon = daemon_;
  }
  // Looked up by account alone, so the backup found may belong to another profile than the one in
  // details.
  const auto running = coordinator_->getOperationControllerForUser(user, OnlineBackup);
  std::optional<OperationStartRequest> restart;
  // Network drive backups are left running. So is a continuous backup when the registry gives the
  // account a type other than 1; without a daemon that type cannot be read and the continuous
  // backup is stopped too.
  if (running && running->OperationType() == OnlineBackup &&
      running->OperationDetailedType() != OnlineBackupNetworkDriveOp &&
      !(running->operationStartType() == VexloCDPStartType && daemon && daemon->registry().typeOfUser(user) != 1)) {
    std::string target = profile;
    // Example: details name profile "a" while the running backup belongs to "b". For
    // StopDedupSettingChanged the stop goes to "b"; for any other reason it stays with "a".
    if (reason == StopDedupSettingChanged && !running->profileName().empty() && running->profileName() != profile)
      target = running->profileName();
    OperationStartRequest partial;
    partial.userName = user;
    partial.profileName = target;
    partial.operationType = OnlineBackup;
    partial.startType = running->operationStartType();
    partial.detailedType = running->OperationDetailedType();
    partial.serverType = running->serverType();
    interactiveTrace("Stop Backup And Restart Enumeration And Backup");
    stopOperationForOpDetails(partial, reason);
    // Blocks the calling thread for four seconds, but only when the de-duplication state changed
    // and a stop was just sent.
    if (isDedupStateChanged.load() && daemon) daemon->clock().sleepFor(std::chrono::seconds(4));
    // Scheduled and continuous backups are stopped but not started again from here; other start
    // types are remembered for the last step.
    if (running->operationStartType() != ScheduleStartType && running->operationStartType() != VexloCDPStartType)
      restart = partial;
  }
  // Cleared even when no backup was running, so the flag cannot delay a later, unrelated stop.
  isDedupStateChanged = false;
  if (shouldUpdateUserType.load() && daemon) {
    // The registry flag is raised only around this one write, so the order of the three calls
    // matters. shouldUpdateUserType is cleared only in here: without a daemon it stays set for the
    // next call.
    daemon->registry().setShouldUpdateDedupType(true);
    daemon->registry().setUserType(2, user);
    daemon->registry().setShouldUpdateDedupType(false);
    shouldUpdateUserType = false;
  }
  if (daemon && daemon->services().enumeration) {
    // A changed de-duplication setting restarts the enumeration for the whole account; other
    // reasons start it for the one profile and its online backup set.
    if (reason == StopDedupSettingChanged)
      daemon->services().enumeration->reStartEnumerationForUser(user);
    else
      daemon->services().enumeration->startEnumeration(Value::makeDictionary(
          {{"Username", Value(user)}, {"Profile", Value(profile)}, {"BackupsetType", Value("Online")}}));
  } else {
    interactiveTrace("Enumeration restart skipped: no enumeration service");
  }
  // Comes last so that the new user type and the enumeration request are in place first. The
  // coordinator holds this start back until the cancelled backup has ended.
  if (restart) coordinator_->startOperationOncePreviousCancelledOperationCompletesWithDetails(*restart);
}

void TarselCoreOperations::stopAllCoreOperationsForUser(const std::string& user, const std::string& profile) {
  if (!coordinator_) return;
  // Walks the numeric range of the operation types, so a new type is covered only if its value
  // lies between OnlineBackup and LocalRestore. Types with no operation are skipped, without a
  // trace or a stop.
  for (std::int64_t type = OnlineBackup; type <= LocalRestore; ++type) {
    if (!coordinator_->doesOperationExistForUser(user, type, profile)) continue;
    interactiveTrace("Stopping Operation " + std::to_string(type) + " on device delete");
    OperationStartRequest partial;
    partial.userName = user;
    partial.profileName = profile;
    partial.operationType = OperationType(type);
    stopOperationForOpDetails(partial, StopComputerDeleted);
  }
}

void TarselCoreOperations::sendProgressForOngoingCoreOperationToUser(const std::string& user, const std::string&) {
  if (!coordinator_) return;
  // Only online operations are resent, and they are found by account alone: the profile parameter
  // is not used.
  for (std::int64_t type : {OnlineBackup, OnlineRestore})
    if (auto c = coordinator_->getOperationControllerForUser(user, type)) c->resendLastProgress();
}

void TarselCoreOperations::receivedBandwidthThrottleChangedMessageWithDetails(const Value& details) {
  if (!coordinator_) return;
  // Without a running backup for this account and profile nothing happens here.
  if (auto c = coordinator_->getBackupOpControllerForUser(details.stringFor(request_keys::kUserName),
                                                          details.stringFor(request_keys::kProfileName)))
    c->bandwidthThrottleChanged();
}

void TarselCoreOperations::updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() {
  if (!coordinator_) return;
  // Reaches the running backups of all accounts, where the message handler above reaches one
  // account and profile. Restores are not told.
  for (const auto& c : coordinator_->getAllBackupOperationController()) c->bandwidthThrottleChanged();
}

bool TarselCoreOperations::doesOperationExistForUser(const std::string& user, const std::string& profile) {
  if (!coordinator_) return false;
  // Any type and any start type counts, continuous backups included, which is what sets this apart
  // from doesBackupRestoreOperationExistForUser.
  for (std::int64_t type = OnlineBackup; type <= LocalRestore; ++type)
    if (coordinator_->doesOperationExistForUser(user, type, profile)) return true;
  return false;
}

bool TarselCoreOperations::doesBackupRestoreOperationExistForUser(const std::string& user,
                                                                  const std::string& profile) {
  if (!coordinator_) return false;
  // An online restore counts however it was started, while a backup counts only if it was started
  // by hand or by the schedule. With only a continuous backup running this answers false, though
  // doesOperationExistForUser answers true.
  if (coordinator_->doesOperationExistForUser(user, OnlineRestore, profile)) return true;
  const auto backup = coordinator_->getBackupOpControllerForUser(user, profile);
  return backup && (backup->operationStartType() == InteractiveStartType ||
                    backup->operationStartType() == ScheduleStartType);
}

void TarselCoreOperations::manageSystemSleepForCoreOperationsForNotification(
    TarselCoreOperationsCoordinator::PowerEvent event) {
  if (coordinator_) coordinator_->manageSystemSleepForCoreOperationsForNotification(event);
}

void TarselCoreOperations::volumeUnmountNotificationForVolumeName(const std::string& volume) {
  if (!coordinator_) return;
  // Goes to restores as well as backups, with no check here of whether an operation uses the
  // volume.
  for (const auto& c : coordinator_->getAllOperationController()) c->volumeUnmountNotificationForVolumeName(volume);
}

}  // namespace tarsel
