/*
 * Carries the requests of the interactive operation controllers to the daemon controller, its user
 * registry, its monitor messages and its run state. Beyond forwarding, it picks the recipients of
 * a progress message, narrows registry objects to the type needed and skips a deletion that has no
 * database. It holds no state besides the borrowed controller, so the disk-ejected flag lives in
 * the run state and is shared by every host over the same controller.
 */
#include "daemon/two_engine/controllers/DaemonControllerHost.h"

#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/controller/DataBaseControllerRegistry.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/ClientUser.h"

namespace tarsel {

void DaemonControllerHost::buildUserObject(const std::string& user, const std::string& profile,
                                           AccountRecord& target) {
  controller_.buildUserObject(user, profile, target);
}

std::int32_t DaemonControllerHost::typeOfUser(const std::string& user) {
  return controller_.registry().typeOfUser(user);
}

void DaemonControllerHost::sendProgress(const Value& message, const std::optional<std::string>& profile,
                                        const std::string& account) {
  // Tests whether a profile was given, not whether it is empty: an empty string still takes the
  // single-profile path.
  if (profile) controller_.monitorMessages().toClientOfProfile(message, 100, *profile, account);
  else controller_.monitorMessages().toClientsOfAccount(message, 100, account);
}

std::shared_ptr<TarselThumbnailManaging> DaemonControllerHost::thumbnailManager(const ClientUser& user) {
  // A registry object of another type becomes null, just like a missing one, and the caller then
  // goes without thumbnails.
  return std::dynamic_pointer_cast<TarselThumbnailManaging>(controller_.registry().thumbnailCtrlForUser(user));
}

void DaemonControllerHost::deleteChecksumRecords(const std::string& user, const std::string& profile,
                                                 const std::string& backupType) {
  auto database = RegisteredDataBaseController::fromRegistry(controller_.registry().dbControllerForUser(user, profile));
  // The caller gets no result to check, so the trace line is the one sign that the records were
  // kept.
  if (!database) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        "No backup database of " + user + " in " + profile + ": its checksum records stay", true);
    return;
  }
  database->deleteRecordsFromChecksumForProfile(profile, backupType);
}

void DaemonControllerHost::notifyDaemonWithOpCode(const std::string& opCode, const Value& backupSet,
                                                  const std::string& user, const std::string& profile) {
  controller_.notifyDaemonWithOpCode(opCode, backupSet, user, profile);
}

bool DaemonControllerHost::diskEjectedDuringBackup() { return controller_.runState().diskEjectedDuringBackup(); }

void DaemonControllerHost::setDiskEjectedDuringBackup(bool ejected) {
  controller_.runState().setDiskEjectedDuringBackup(ejected);
}

void DaemonControllerHost::OperationFinishedForUser(const std::string& user, const std::string& operation,
                                                    const std::string& profile) {
  controller_.OperationFinishedForUser(user, operation, profile);
}

}  // namespace tarsel
