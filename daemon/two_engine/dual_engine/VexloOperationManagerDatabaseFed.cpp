// The two-engine manager as the owner of the database-fed flows
// (DatabaseFedFlows): the flows' questions answered and their steps carried
// out on the manager's state, each on the manager's queue.
//
// Threads: the flows call from the manager's flow thread (walkThread_) and
// the checksum flow's link queue; every read or change of the run's state is
// made on the queue.

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/managers/db_fetch/DBFetchServices.h"
#include "daemon/operations/progress/OperationEstimate.h"
#include "daemon/operations/progress/TarselCoreOperationProgressManager.h"
#include "daemon/two_engine/shared_flows/DatabaseFedFlows.h"
#include "daemon/two_engine/shared_flows/TwoEngineErrors.h"
#include "daemon/two_engine/shared_flows/TwoEngineProgress.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Value.h"

namespace tarsel {

VexloOperationManager::Flow VexloOperationManager::checksumFlow() {
  return [](VexloOperationManager& m) {
    // On the queue: the flow gets a thread of its own (an earlier run's is over).
    if (m.walkThread_.joinable()) m.walkThread_.join();
    m.walkStop_ = false;
    m.walkThread_ = std::thread([&m] { m.processChecksumData(); });
  };
}

VexloOperationManager::Flow VexloOperationManager::registeredEnumerationStopFlow() {
  return [](VexloOperationManager& m) {
    // On the queue (the cancel, StopBackupSizeCalculation).
    const State& s = *m.state_;
    if (s.userType != 0) return;
    if (!m.services_.enumerations || !m.services_.enumerationRuns) {
      m.trace("No enumeration services: the profile's enumeration is not stopped");
      return;
    }
    const auto user = m.controller_.UserObject();
    const std::string profile = !s.remoteProfileName.empty() ? s.remoteProfileName : m.controller_.profile();
    const std::string userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
    if (const auto e = m.services_.enumerations->enumeration(userName, profile)) {
      m.trace("The profile's enumeration stops");
      m.services_.enumerationRuns->stopEnumeration(e);
    }
  };
}

VexloOperationManager::Flow VexloOperationManager::databaseFlow() {
  return [](VexloOperationManager& m) {
    if (m.walkThread_.joinable()) m.walkThread_.join();
    m.walkStop_ = false;
    m.walkThread_ = std::thread([&m] { m.fetchRecordsFromDBAndUploadForProductionUser(); });
  };
}

void VexloOperationManager::processChecksumData() { dbFlows_->processChecksumData(); }
void VexloOperationManager::fetchRecordsFromDBAndUploadForProductionUser() {
  dbFlows_->fetchRecordsFromDBAndUploadForProductionUser();
}
std::int64_t VexloOperationManager::dedupFilesFoundOnServer() const { return dbFlows_->dedupFilesFoundOnServer(); }
std::uint64_t VexloOperationManager::checkSumFileCount() const { return dbFlows_->checkSumFileCount(); }
std::uint64_t VexloOperationManager::cluFileCount() const { return dbFlows_->cluFileCount(); }

}  // namespace tarsel
