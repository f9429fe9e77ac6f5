/*
 * Joins the schedule controller and the end-of-run report to the daemon. Both are built once, in
 * setDaemonController(), from callbacks that reach the daemon's services; the start requests made
 * earlier are kept as flags and carried out there. Calls from elsewhere reach the controller
 * through an atomic pointer, which is set when it is ready and cleared by stop(), so before and
 * after that time they do nothing or answer false. The end-of-run calls depend only on the report
 * having been built.
 */
#include "daemon/schedule_logs/DaemonScheduler.h"

#include "daemon/core/TarselDaemonController.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/schedule_logs/OnlineLogController.h"
#include "daemon/schedule_logs/RemoteProgressStop.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

void scheduleTrace(const std::string& text) { MVBackupProgressLogger::progressLogger().logScheduleTrace(text, true); }

}  // namespace

// Blocks until the request is over. A reported connection error gives none; otherwise the caller
// gets the body as the connection returned it.
std::optional<std::string> postUserDetailsToAccountServer(const FormFields& form) {
  HttpRequest request =
      makeWebServiceRequest(WebServiceConfig::current().webServiceURL("/cgi-bin/v1/user-details.cgi"), form);
  URLConnection connection;
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  auto body = connection.sendSynchronousRequest(request, &response, &error);
  if (error) return std::nullopt;
  return body;
}

DaemonScheduler::DaemonScheduler(DaemonSchedulerSeams seams) : seams_(std::move(seams)) {}

DaemonScheduler::~DaemonScheduler() = default;

// Only notes the request. setDaemonController() reads this flag and the watch flag once, so both
// calls belong before it.
void DaemonScheduler::inititalizeScheduler() { initialize_ = true; }

void DaemonScheduler::startScheduleWatching() { watch_ = true; }

// Works once: a null daemon or a second call changes nothing. The callbacks keep the daemon's
// address, so the daemon must outlive this object's controller and report.
void DaemonScheduler::setDaemonController(TarselDaemonController* daemon) {
  if (!daemon || controller_) return;
  daemon::SchedulerSeams s;
  s.clock = &daemon->clock();
  s.accounts = seams_.accounts;
  s.consoleUser = seams_.consoleUser;
  s.mounts = seams_.mounts;
  s.powerSources = seams_.powerSources;
  s.power = seams_.power;
  auto core = daemon->services().coreOperations;
  // The running-operation and wake callbacks need the concrete class for its coordinator. With
  // another implementation of the service they stay unset, while the four callbacks below still
  // work.
  auto operations = std::dynamic_pointer_cast<TarselCoreOperations>(core);
  if (core) {
    s.startOperation = [core](const Value& request) { return core->startScheduleOperationWithDetails(request); };
    s.stopOperation = [core](const Value& partial, std::int64_t type) { core->stopOperationForOpDetails(partial, type); };
    s.isCDPBackupRunning = [core](const Value& request) { return core->isVexloCDPBackupRunning(request); };
    s.stopCDPBackup = [core](const Value& request) { core->stopVexloCDPBackupOperationWithDetails(request); };
  }
  if (operations) {
    s.runningOperationDetails = [operations](const std::string& user, std::int64_t type) -> std::optional<Value> {
      // The coordinator is fetched at each call and may be null; then no operation is reported,
      // and the wake check further down answers false.
      auto* coordinator = operations->coordinator();
      return coordinator ? coordinator->getDetailsOfOngoingOperationForUser(user, type) : std::nullopt;
    };
    s.wakeSystemOnDate = [operations](Clock::WallTime at) {
      auto* coordinator = operations->coordinator();
      return coordinator && coordinator->didWakeSystemOnDate(at);
    };
  }
  UserDS* registry = &daemon->registry();
  s.typeOfUser = [registry](const std::string& user) { return registry->typeOfUser(user); };
  auto makeLogs = daemonOperationLogsFactory(seams_.logs);
  s.makeLogsController = [makeLogs, daemon]() -> std::shared_ptr<TarselOperationLogsController> {
    // Gives null if the factory ever makes a controller of another class.
    return std::dynamic_pointer_cast<TarselOperationLogsController>(makeLogs(*daemon));
  };
  // The callbacks of a service the daemon lacks are left empty, here and for the database below.
  if (auto remote = daemon->services().remoteAccess) {
    s.invokeConnectedChannels = [remote, registry](const std::string& profile, const Value& notice) {
      remote->invokeConnectedChannels(registry->connChannelForProfile(profile), notice);
    };
    s.checkForRemoteManageIpChange = [remote](const Value& lastLogin, const std::string& profile) {
      remote->checkForRemoteManageIpChangeWithUserInfo(lastLogin, profile);
    };
  }
  if (auto databases = daemon->services().serverDatabase)
    s.deduplicationCheck = [databases](const Value& details) { databases->deduplicationCheckMethodWithDetails(details); };
  s.isDaemonStartedWithin5mins = [daemon] { return daemon->runState().startedWithinFiveMinutes(); };
  // A caller can put its own post function in place of the real request.
  s.postUserDetails = seams_.postUserDetails ? seams_.postUserDetails : postUserDetailsToAccountServer;
  if (seams_.logs.machine) {
    auto machine = seams_.logs.machine;
    s.updateTrustInfo = [machine](const std::string& user, int value) {
      MVUtility::updateTrustInfoForUser(user, value, *machine);
    };
  }
  controller_ = std::make_shared<daemon::TarselSchedulerController>(std::move(s));
  daemon_ = daemon;
  // The report is built before the controller is published and before watching starts, so a run
  // started by the watch finds it in place.
  endOfRun_ = std::make_unique<DaemonEndOfRunReport>(endOfRunSeams(*daemon));
  if (initialize_) controller_->inititalizeScheduler();
  // The order matters: initialization ends before other callers can see the controller, and
  // watching starts after, so that calls coming back from a scheduled run already reach it.
  published_.store(controller_.get());
  if (watch_) controller_->startScheduleWatching();
}

// The pointer is cleared first, so new calls stop reaching the controller before its watch ends.
// The controller itself is not destroyed here, so a call that has already loaded the pointer can
// finish.
void DaemonScheduler::stop() {
  published_.store(nullptr);
  if (controller_) controller_->stopScheduleWatching();
}

// Falls back to the shared log controller when no seam was given.
OnlineLogController& DaemonScheduler::sessionLogs() const {
  return seams_.sessionLogs ? *seams_.sessionLogs : OnlineLogController::SharedOnlineLogController();
}

void DaemonScheduler::setIsCDP(bool isCDP) { sessionLogs().setIsCDP(isCDP); }

// An empty start time means none is recorded and becomes none.
std::optional<std::string> DaemonScheduler::operationStartTime() const {
  std::string start = sessionLogs().operationStartTime();
  if (start.empty()) return std::nullopt;
  return start;
}

// The callbacks capture the daemon and this object by address; they are meant for the report that
// this object owns and must not be used beyond its life.
EndOfRunReportSeams DaemonScheduler::endOfRunSeams(TarselDaemonController& daemon) {
  EndOfRunReportSeams e;
  e.clock = &daemon.clock();
  e.accounts = seams_.accounts;
  TarselDaemonController* d = &daemon;
  UserDS* registry = &daemon.registry();
  e.accountUserName = [d] { return d->gTarselUserName(); };
  auto console = seams_.consoleUser;
  e.consoleUserName = [console]() -> std::optional<std::string> {
    // Without a console seam there is no console user, rather than an empty name.
    return console ? MVUtility::currentConsoleUserName(*console) : std::nullopt;
  };
  if (auto machine = seams_.logs.machine) {
    e.computerName = [machine] { return MVUtility::machineName(*machine); };
    e.currentMachineName = [machine] { return MVUtility::currentMachineName(*machine); };
  }
  e.currentProfile = [d] { return d->currentDaemonOperationProfile(); };
  e.vexloServerPort = [registry](const std::string& profile) { return registry->getVexloSrvPort(profile); };
  e.typeOfUser = [registry](const std::string& user) { return registry->typeOfUser(user); };
  e.isVexloUser = [d] { return d->runState().storageServiceUser(); };
  e.thumbnailManager = DaemonEndOfRunReport::registryThumbnailManagers(*registry);
  e.isCDPBackupRunning = [d] { return d->runState().continuousBackupRunning(); };
  // Asks through the published pointer, so the answer is false once stop() has run, even if a job
  // is still ending.
  e.isScheduledJobRunning = [this] {
    auto* c = published_.load();
    return c && c->isAnyScheduleOperationInProgress();
  };
  e.postLogMsgToMonitor = [d](const std::string& start, const std::string& end) {
    d->postLogMsgToMonitor("Schedule Backup", "Schedule Backup", "",
                           start.empty() ? std::nullopt : std::optional<std::string>(start), end);
  };
  e.power = seams_.power;
  e.sessionLogs = seams_.sessionLogs;
  return e;
}

void DaemonScheduler::sendNotificationReports(const std::string& status) {
  if (endOfRun_) endOfRun_->sendNotificationReports(status);
}

void DaemonScheduler::logFileTransferCounts() {
  if (endOfRun_) endOfRun_->logFileTransferCounts();
}

void DaemonScheduler::logoutStr() {
  if (endOfRun_) endOfRun_->logoutStr();
}

bool DaemonScheduler::isOnlineScheduleBackupRunningForUSer(const std::string& user, const std::string& profile) {
  auto* c = published_.load();
  // False also when no controller is published, so it does not prove that no backup is running.
  return c && c->isOnlineScheduleBackupRunningForUSer(user, profile);
}

void DaemonScheduler::checkForSystemShutdown() {
  if (endOfRun_) endOfRun_->checkForSystemShutdown();
}

void DaemonScheduler::removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& user,
                                                                    const std::string& profile) {
  if (auto* c = published_.load()) c->removeAllSchJobFromAllProfileForAUserFromPlist(user, profile);
}

void DaemonScheduler::stopProgressChannel(const std::string& operation, const std::string& progressType,
                                          const std::string& profile, const std::string& user) {
  if (!daemon_) {
    scheduleTrace("stopProgressChannel skipped: no daemon controller yet");
    return;
  }
  // The qualified name picks the free function; without it, lookup would find this member of the
  // same name.
  tarsel::stopProgressChannel(daemon_->registry().connChannelForProfile(profile), operation, progressType, user);
}

// The object may be handed out before setDaemonController() has run.
std::shared_ptr<ScheduledOperationService> DaemonScheduler::coordinatorServices() {
  // Each call reaches the scheduler's controller once it is published; before
  // that the calls do nothing.
  class Calls final : public ScheduledOperationService {
   public:
    // Keeps a reference to the atomic, not the pointer in it, so each call sees the present state.
    // The scheduler must therefore outlive the returned object, even though that is shared.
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
    bool shouldPreventSystemSleepForOngoingScheduleOperation() override {
      auto* c = published_.load();
      // Without a controller the answer is false, so nothing here holds off system sleep.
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
