/*
 * Passes an enumeration's requests on to the daemon controller that can be found at the moment of
 * the call. Each operation first resolves the controller, and some then need one of its services.
 * When either is missing, client messages and scanning states are dropped silently, the countdown
 * query answers false, and the remaining requests leave a trace line instead of failing.
 */
#include "daemon/enumeration/dedup/ControllerDedupHost.h"

#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

constexpr long kClientTag = 100;

void skipped(const std::string& what) {
  MVBackupProgressLogger::progressLogger().logDedupTrace(what + ": not part of this daemon yet, skipped", false);
}

}  // namespace

// The pointer is not owned, so the controller must outlive this host.
ControllerDedupHost::ControllerDedupHost(TarselDaemonController* controller) : controller_(controller) {}

ControllerDedupHost::ControllerDedupHost(std::shared_ptr<const DaemonControllerSlot> slot) : slot_(std::move(slot)) {}

// A directly given controller wins; otherwise the slot is asked anew each time, so a host made
// before the controller binds itself starts working afterwards. Callers must expect null.
TarselDaemonController* ControllerDedupHost::controller() const {
  if (controller_) return controller_;
  return slot_ ? slot_->controller() : nullptr;
}

void ControllerDedupHost::sendToClient(const Value& message, const std::string& profile, const std::string& user) {
  if (auto* c = controller()) c->monitorMessages().toClientOfProfile(message, kClientTag, profile, user);
}

void ControllerDedupHost::sendScanningStatus(const std::string& backupsetType, const std::string& profile,
                                             const std::string& user, bool shouldStop, bool isDBUpdate) {
  if (auto* c = controller()) c->sendScanningStatus(backupsetType, profile, user, shouldStop, isDBUpdate);
}

void ControllerDedupHost::updateBackupSetSizeDetails(int backupType, const std::string& user,
                                                     const std::string& profile, const Value& details,
                                                     bool shouldUpdateDB) {
  // The size details do go out when the controller has a remote-access service; the trace line is
  // for its absence. The type is reduced to a flag, so 1 becomes true and 0 false.
  if (auto* c = controller(); c && c->services().remoteAccess)
    return c->services().remoteAccess->updateBackupSetSizeDetails(backupType != 0, user, profile, details,
                                                                  shouldUpdateDB);
  skipped("Backup-set size details for " + profile);
}

bool ControllerDedupHost::validateBackupTimer(const std::string& profile) {
  if (auto* c = controller(); c && c->services().enumeration) return c->services().enumeration->validateBackupTimer(profile);
  return false;  // no enumeration service: no countdown can run
}

void ControllerDedupHost::initiateBackupTimer(const Value& request) {
  // The return ends the call once the service has taken the request, so skipped() is reached only
  // without a controller or service.
  if (auto* c = controller(); c && c->services().enumeration) return c->services().enumeration->initiateBackupTimer(request);
  skipped("Backup countdown for " + request.stringFor("profileName"));
}

void ControllerDedupHost::initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) {
  if (auto* c = controller(); c && c->services().enumeration)
    return c->services().enumeration->initiateCDPBackup(user, profile, isFromTimer);
  skipped("Continuous backup for " + profile);
}

}  // namespace tarsel
