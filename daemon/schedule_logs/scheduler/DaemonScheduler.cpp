/*
 * Connects the scheduler controller to the rest of the daemon. Small adapter classes present the
 * core operations, logs, remote access and account checks as the service interfaces the controller
 * takes, and setDaemonController builds them together with the controller and the end-of-run
 * report. Forwarded calls such as isScheduledJobRunning read the controller from the atomic
 * published_, which is null before that point and after stop(), so they then do nothing or answer
 * false. inititalizeScheduler and startScheduleWatching merely record a wish and have to come
 * before setDaemonController, which acts on it.
 */
#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"

#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/schedule_logs/RealLogsServices.h"
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "daemon/schedule_logs/reports/ReportForm.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// The pipeline through the core operations; the running operation's details
// and the wake request through its coordinator when the core operations are
// the daemon's own (none otherwise: no details, no wake).
class CorePipeline final : public SchedulePipelineService {
 public:
  // Both pointers refer to the same object when the core operations are the daemon's own;
  // otherwise the second is null, and the methods that need the coordinator answer nothing or
  // false.
  CorePipeline(std::shared_ptr<CoreOperationsService> core, std::shared_ptr<TarselCoreOperations> operations)
      : core_(std::move(core)), operations_(std::move(operations)) {}
  ScheduledStart startOperation(const OperationStartRequest& request) override {
    // The daemon's own pipeline is tried once; another one (a test's) answers
    // taken or not.
    if (!operations_)
      return core_->startScheduleOperationWithDetails(request) ? ScheduledStart::Taken : ScheduledStart::Refused;
    // Tells apart the two ways a start can fail: with the flag set by the call the answer is
    // SlotBusy, with it still false the answer is Refused. Only the daemon's own pipeline can
    // report SlotBusy.
    bool slotTaken = false;
    if (operations_->startScheduleOperationOnce(request, &slotTaken)) return ScheduledStart::Taken;
    return slotTaken ? ScheduledStart::SlotBusy : ScheduledStart::Refused;
  }
  void stopOperation(const OperationStartRequest& partial, std::int64_t type) override {
    core_->stopOperationForOpDetails(partial, type);
  }
  bool isCDPBackupRunning(const OperationStartRequest& request) override {
    return core_->isVexloCDPBackupRunning(request);
  }
  void stopCDPBackup(const OperationStartRequest& request) override {
    core_->stopVexloCDPBackupOperationWithDetails(request);
  }
  std::optional<Value> runningOperationDetails(const std::string& user, std::int64_t type) override {
    auto* coordinator = operations_ ? operations_->coordinator() : nullptr;
    return coordinator ? coordinator->getDetailsOfOngoingOperationForUser(user, type) : std::nullopt;
  }
  bool wakeSystemOnDate(Clock::WallTime at) override {
    auto* coordinator = operations_ ? operations_->coordinator() : nullptr;
    return coordinator && coordinator->didWakeSystemOnDate(at);
  }

 private:
  std::shared_ptr<CoreOperationsService> core_;
  std::shared_ptr<TarselCoreOperations> operations_;
};

// The operations' logs controllers, made for the scheduler's own records.
class DaemonSchedulerLogs final : public SchedulerLogsService {
 public:
  DaemonSchedulerLogs(DaemonOperationLogsServices services, TarselDaemonController& daemon)
      : make_(daemonOperationLogsFactory(std::move(services))), daemon_(daemon) {}
  // Runs the factory on each call. The cast gives null if the factory's controller is not a
  // TarselOperationLogsController.
  std::shared_ptr<TarselOperationLogsController> makeLogsController() override {
    return std::dynamic_pointer_cast<TarselOperationLogsController>(make_(daemon_));
  }

 private:
  std::function<std::shared_ptr<OperationLogsController>(CoreOperationsDaemon& daemon)> make_;
  TarselDaemonController& daemon_;
};

class ControllerRemoteNotices final : public RemoteNoticeService {
 public:
  ControllerRemoteNotices(std::shared_ptr<RemoteAccessService> remote, UserDS& registry)
      : remote_(std::move(remote)), registry_(registry) {}
  // The channel is looked up when the notice is sent, not when this object is made, so a client
  // that registers later is still found.
  void invokeConnectedChannels(const std::string& profile, const Value& notice) override {
    remote_->invokeConnectedChannels(registry_.connChannelForProfile(profile), notice);
  }
  void checkForRemoteManageIpChange(const Value& lastLogin, const std::string& profile) override {
    remote_->checkForRemoteManageIpChangeWithUserInfo(lastLogin, profile);
  }

 private:
  std::shared_ptr<RemoteAccessService> remote_;
  UserDS& registry_;
};

// The account check's reads and follow-ups; the de-duplication check without
// server databases and the trust record without a machine identity are skipped.
class ControllerAccountCheck final : public AccountCheckService {
 public:
  ControllerAccountCheck(TarselDaemonController& daemon, std::shared_ptr<ServerDatabaseService> databases,
                         std::shared_ptr<const MachineIdentity> machine)
      : daemon_(daemon), databases_(std::move(databases)), machine_(std::move(machine)) {}
  bool isDaemonStartedWithin5mins() const override { return daemon_.runState().startedWithinFiveMinutes(); }
  void deduplicationCheck(const Value& details) override {
    if (databases_) databases_->deduplicationCheckMethodWithDetails(details);
  }
  void updateTrustInfo(const std::string& user, int value) override {
    if (machine_) MVUtility::updateTrustInfoForUser(user, value, *machine_);
  }

 private:
  TarselDaemonController& daemon_;
  std::shared_ptr<ServerDatabaseService> databases_;
  std::shared_ptr<const MachineIdentity> machine_;
};

class AccountServerUserDetails final : public UserDetailsRequestService {
 public:
  std::optional<std::string> postUserDetails(const FormFields& form) override {
    return postUserDetailsToAccountServer(form);
  }
};

// The scheduled backup's log message through the daemon controller.
class ControllerMonitorLog final : public MonitorLogMessageService {
 public:
  explicit ControllerMonitorLog(TarselDaemonController& daemon) : daemon_(daemon) {}
  // The monitor call takes an optional start time, so an empty start text is passed on as no value
  // rather than as an empty one.
  void postLogMsgToMonitor(const std::string& start, const std::string& end) override {
    daemon_.postLogMsgToMonitor("Schedule Backup", "Schedule Backup", "",
                                start.empty() ? std::nullopt : std::optional<std::string>(start), end);
  }

 private:
  TarselDaemonController& daemon_;
};

}  // namespace

// A refused proxy check and a failed request both come back as nullopt, so callers treat them
// alike; the trace below is written for the proxy case alone. Blocks until the request ends.
std::optional<std::string> postUserDetailsToAccountServer(const FormFields& form) {
  // The one form request of the daemon: the proxy check first, then the
  // proxy of the settings with its credentials.
  ReportFormOutcome outcome = postReportForm("/cgi-bin/v1/user-details.cgi", form);
  if (outcome.proxyRefused) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace("User details not asked for: the proxy check failed", true);
    return std::nullopt;
  }
  return outcome.body;
}

std::shared_ptr<UserDetailsRequestService> accountServerUserDetails() {
  return std::make_shared<AccountServerUserDetails>();
}

// The job service set here is a shared_ptr to this object with a deleter that does nothing. It
// owns nothing, so the scheduler does not keep itself alive through its own services, but every
// copy of those services must be gone or unused once the scheduler is destroyed.
DaemonScheduler::DaemonScheduler(Services services) : services_(std::move(services)) {
  (void)requireService(services_.sessionLogs, "DaemonScheduler", "a session log controller");
  // The scheduler's own logs read the job from the scheduler itself, however
  // the caller ordered its copy of the logs' services: a skipped job's
  // repeated-failure record then holds the job's time, not "now".
  services_.logs.scheduledJob = std::shared_ptr<const ScheduledJobStateService>(this, [](const ScheduledJobStateService*) {});
}

DaemonScheduler::~DaemonScheduler() = default;

// Sets a flag that setDaemonController reads, so it must be called before it.
void DaemonScheduler::inititalizeScheduler() { initialize_ = true; }

// Like inititalizeScheduler, takes effect when setDaemonController reads the flag; no thread
// starts here.
void DaemonScheduler::startScheduleWatching() { watch_ = true; }

// Works once: a null daemon or a second call returns without change, also after stop(), because
// controller_ stays set. The daemon is kept by raw pointer and by reference in the adapters, so it
// must outlive the controller and the report built here.
void DaemonScheduler::setDaemonController(TarselDaemonController* daemon) {
  if (!daemon || controller_) return;
  daemon::TarselSchedulerController::Services s;
  s.clock = &daemon->clock();
  s.accounts = services_.accounts;
  s.consoleUser = services_.consoleUser;
  s.mounts = services_.mounts;
  s.powerSources = services_.powerSources;
  s.power = services_.power;
  // Without core operations the pipeline stays unset. The cast result is null for an
  // implementation other than the daemon's own, which CorePipeline allows for.
  if (auto core = daemon->services().coreOperations)
    s.pipeline = std::make_shared<CorePipeline>(core, std::dynamic_pointer_cast<TarselCoreOperations>(core));
  UserDS& registry = daemon->registry();
  s.accountDetails = registryAccountDetails(registry);
  // The logs' services are handed over as a copy. They must not be moved, since the machine
  // identity in them is read again just below and in endOfRunServices.
  s.logs = std::make_shared<DaemonSchedulerLogs>(services_.logs, *daemon);
  if (auto remote = daemon->services().remoteAccess) s.remote = std::make_shared<ControllerRemoteNotices>(remote, registry);
  s.accountCheck =
      std::make_shared<ControllerAccountCheck>(*daemon, daemon->services().serverDatabase, services_.logs.machine);
  // An injected request service wins; the account server's is the default.
  s.userDetails = services_.userDetails ? services_.userDetails : accountServerUserDetails();
  // A user's schedule items count only for an account bound to that user.
  s.accountBinding = [daemon](const std::string& profile, const std::string& account) {
    // Asked anew at each check, so a binding that changes while the daemon runs is taken into
    // account.
    return daemon->boundAccountOfProfile(profile) == account;
  };
  controller_ = std::make_shared<daemon::TarselSchedulerController>(std::move(s));
  daemon_ = daemon;
  // Built before the controller is published and the watching starts, so a run that ends early
  // already finds its report.
  endOfRun_ = std::make_unique<DaemonEndOfRunReport>(endOfRunServices(*daemon));
  // The start-up repair reads every user's file (each capped, without waiting
  // on a user's lock): it is the first task of the scheduler's thread, and
  // the main thread goes on to answer messages meanwhile.
  published_.store(controller_.get());
  // With both flags set, the watching thread does the repair first. Watching alone starts without
  // the repair. Initialization alone runs directly on the calling thread and no watching follows.
  // With neither flag the controller is published but idle.
  if (watch_)
    controller_->startScheduleWatching(initialize_ ? daemon::TarselSchedulerController::StartUp::RepairFirst
                                                   : daemon::TarselSchedulerController::StartUp::None);
  else if (initialize_)
    controller_->inititalizeScheduler();
}

// The pointer is withdrawn first, so calls that arrive during the shutdown find no controller.
// controller_ itself is kept, so a call that had already loaded the pointer still works on a live
// object.
void DaemonScheduler::stop() {
  published_.store(nullptr);
  if (controller_) controller_->stopScheduleWatching();
}

OnlineLogController& DaemonScheduler::sessionLogs() const {
  return *services_.sessionLogs;
}

void DaemonScheduler::setIsCDP(bool isCDP) { sessionLogs().setIsCDP(isCDP); }

// The session log's empty text, meaning no start time, becomes nullopt here.
std::optional<std::string> DaemonScheduler::operationStartTime() const {
  std::string start = sessionLogs().operationStartTime();
  if (start.empty()) return std::nullopt;
  return start;
}

// Gathers what the end-of-run report needs. The clock, registry and notification center are raw
// pointers into the daemon, while the log controller and power services are shared with the
// scheduler controller's side.
DaemonEndOfRunReport::Services DaemonScheduler::endOfRunServices(TarselDaemonController& daemon) {
  DaemonEndOfRunReport::Services e;
  e.clock = &daemon.clock();
  e.accounts = services_.accounts;
  UserDS& registry = daemon.registry();
  e.daemonState = controllerDaemonState(&daemon);
  e.computer = machineComputerFacts(services_.logs.machine, services_.consoleUser, services_.accounts);
  e.accountDetails = registryAccountDetails(registry);
  e.registry = &registry;
  // The report is this object's own: it never outlives it.
  e.scheduledJob = std::shared_ptr<const ScheduledJobStateService>(this, [](const ScheduledJobStateService*) {});
  e.monitorLog = std::make_shared<ControllerMonitorLog>(daemon);
  e.power = services_.power;
  e.sessionLogs = services_.sessionLogs;
  e.center = &daemon.notificationCenter();
  return e;
}

// Gives nullopt both without a controller and when the controller has no item under consideration.
// This is what the logs and the report reach through the job service that points back at this
// object.
std::optional<Clock::WallTime> DaemonScheduler::currentConsideredScheduleTime() const {
  auto* c = controller();
  auto item = c ? c->currentConsideredScheduleItem() : std::nullopt;
  if (!item) return std::nullopt;
  return item->scheduleTime;
}

// Loads the atomic once into a local, so the null test and the call use the same pointer even if
// stop() runs in between.
bool DaemonScheduler::isScheduledJobRunning() const {
  auto* c = published_.load();
  return c && c->isAnyScheduleOperationInProgress();
}

void DaemonScheduler::postScheduleSettings() {
  // The item in progress is timed anew, as after any scheduled operation.
  if (auto* c = published_.load()) c->resetSchedulerPlistAfterScheduleOperationWithDetails(Value(Value::Dictionary{}));
}

// endOfRun_ is null until setDaemonController has run, so this and the other forwards to the
// report do nothing before then. stop() leaves the report in place, so they keep working after it.
void DaemonScheduler::sendNotificationReports(const std::string& status) {
  if (endOfRun_) endOfRun_->sendNotificationReports(status);
}

void DaemonScheduler::uploadSessionLog(const std::string& status) {
  if (endOfRun_) endOfRun_->uploadSessionLog(status);
}

void DaemonScheduler::logFileTransferCounts() {
  if (endOfRun_) endOfRun_->logFileTransferCounts();
}

void DaemonScheduler::logoutStr() {
  if (endOfRun_) endOfRun_->logoutStr();
}

bool DaemonScheduler::isOnlineScheduleBackupRunningForUSer(const std::string& user, const std::string& profile) {
  auto* c = published_.load();
  return c && c->isOnlineScheduleBackupRunningForUSer(user, profile);
}

void DaemonScheduler::checkForSystemShutdown() {
  if (endOfRun_) endOfRun_->checkForSystemShutdown();
}

void DaemonScheduler::removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& user,
                                                                    const std::string& profile) {
  if (auto* c = published_.load()) c->removeAllSchJobFromAllProfileForAUserFromPlist(user, profile);
}

// Uses daemon_ rather than published_, so the stop item can still be queued after stop().
void DaemonScheduler::stopProgressChannel(const std::string& operation, const std::string& progressType,
                                          const std::string& profile, const std::string& user) {
  if (!daemon_) {
    scheduleTrace("stopProgressChannel skipped: no daemon controller yet");
    return;
  }
  // The qualification is needed: inside this class the plain name finds the member function, which
  // hides the free one.
  tarsel::stopProgressChannel(daemon_->registry().connChannelForProfile(profile), operation, progressType, user);
}

// The returned object may be handed out before setDaemonController, because it holds a reference
// to published_ and loads it on each call instead of copying the pointer. That reference ties it
// to this scheduler, which must outlive its use.
std::shared_ptr<ScheduledOperationService> DaemonScheduler::coordinatorServices() {
  // Each call reaches the scheduler's controller once it is published; before
  // that the calls do nothing.
  class Calls final : public ScheduledOperationService {
   public:
    explicit Calls(const std::atomic<daemon::TarselSchedulerController*>& published) : published_(published) {}
    void resetSchedulerPlistAfterScheduleOperation(const Value& details) override {
      if (auto* c = published_.load()) c->resetSchedulerPlistAfterScheduleOperationWithDetails(details);
    }
    void scheduleOperationCompleted(const Value& details) override {
      if (auto* c = published_.load()) c->scheduleOperationCompletedWithDetails(details);
    }
    void resetSchedulerFlagOnScheduleOperationCompletion() override {
      if (auto* c = published_.load()) c->resetSchedulerFlagOnScheduleOperationCompletion();
    }
    // Without a published controller the answer is false, so the scheduler then gives no reason to
    // hold off sleep.
    bool shouldPreventSystemSleepForOngoingScheduleOperation() override {
      auto* c = published_.load();
      return c && c->shouldPreventSystemSleepForOngoingScheduleOperation();
    }
    void wakeSystemForUpcomingScheduleOperation() override {
      if (auto* c = published_.load()) c->wakeSystemForUpcomingScheduleOperation();
    }
    void resetScheduledSleep() override {
      if (auto* c = published_.load()) c->resetScheduledSleep();
    }

   private:
    const std::atomic<daemon::TarselSchedulerController*>& published_;
  };
  return std::make_shared<Calls>(published_);
}

}  // namespace tarsel
