#include "daemon/schedule_logs/DaemonScheduler.h"

#include "daemon/operations/TarselCoreOperations.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

void scheduleTrace(const std::string& text) { MVBackupProgressLogger::progressLogger().logScheduleTrace(text, true); }

}  // namespace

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

void DaemonScheduler::inititalizeScheduler() { initialize_ = true; }

void DaemonScheduler::startScheduleWatching() { watch_ = true; }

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
  auto operations = std::dynamic_pointer_cast<TarselCoreOperations>(core);
  if (core) {
    s.startOperation = [core](const Value& request) { return core->startScheduleOperationWithDetails(request); };
    s.stopOperation = [core](const Value& partial, std::int64_t type) { core->stopOperationForOpDetails(partial, type); };
    s.isCDPBackupRunning = [core](const Value& request) { return core->isVexloCDPBackupRunning(request); };
    s.stopCDPBackup = [core](const Value& request) { core->stopVexloCDPBackupOperationWithDetails(request); };
  }
  if (operations) {
    s.runningOperationDetails = [operations](const std::string& user, std::int64_t type) -> std::optional<Value> {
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
    return std::dynamic_pointer_cast<TarselOperationLogsController>(makeLogs(*daemon));
  };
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
  s.isDaemonStartedWithin5mins = [daemon] { return daemon->isDaemonStartedWithin5mins.load(); };
  s.postUserDetails = seams_.postUserDetails ? seams_.postUserDetails : postUserDetailsToAccountServer;
  if (seams_.logs.machine) {
    auto machine = seams_.logs.machine;
    s.updateTrustInfo = [machine](const std::string& user, int value) {
      MVUtility::updateTrustInfoForUser(user, value, *machine);
    };
  }
  controller_ = std::make_shared<daemon::TarselSchedulerController>(std::move(s));
  if (initialize_) controller_->inititalizeScheduler();
  published_.store(controller_.get());
  if (watch_) controller_->startScheduleWatching();
}

void DaemonScheduler::stop() {
  published_.store(nullptr);
  if (controller_) controller_->stopScheduleWatching();
}

void DaemonScheduler::setIsCDP(bool) {}

std::optional<std::string> DaemonScheduler::operationStartTime() const { return std::nullopt; }

void DaemonScheduler::removeAllSchJobFromAllProfileForAUserFromPlist(const std::string& user,
                                                                    const std::string& profile) {
  if (auto* c = published_.load()) c->removeAllSchJobFromAllProfileForAUserFromPlist(user, profile);
}

void DaemonScheduler::stopProgressChannel(const std::string&, const std::string&, const std::string&,
                                          const std::string&) {
  scheduleTrace("stopProgressChannel skipped: the remote progress channel is not part of this daemon yet");
}

TarselCoreOperationsCoordinator::Hooks DaemonScheduler::coordinatorHooks(TarselCoreOperationsCoordinator::Hooks h) {
  h.resetSchedulerPlistAfterScheduleOperation = [this](const Value& details) {
    if (auto* c = published_.load()) c->resetSchedulerPlistAfterScheduleOperationWithDetails(details);
  };
  h.scheduleOperationCompleted = [this](const Value& details) {
    if (auto* c = published_.load()) c->scheduleOperationCompletedWithDetails(details);
  };
  h.resetSchedulerFlagOnScheduleOperationCompletion = [this] {
    if (auto* c = published_.load()) c->resetSchedulerFlagOnScheduleOperationCompletion();
  };
  h.shouldPreventSystemSleepForOngoingScheduleOperation = [this] {
    auto* c = published_.load();
    return c && c->shouldPreventSystemSleepForOngoingScheduleOperation();
  };
  h.wakeSystemForUpcomingScheduleOperation = [this] {
    if (auto* c = published_.load()) c->wakeSystemForUpcomingScheduleOperation();
  };
  h.resetScheduledSleep = [this] {
    if (auto* c = published_.load()) c->resetScheduledSleep();
  };
  return h;
}

}  // namespace tarsel
