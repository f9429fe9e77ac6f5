// Every layer takes its clock from whoever builds it: built without one it is
// refused at once, naming itself, instead of picking up a process-wide clock.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "daemon/core/local_storage/BackupSetSizeCalculator.h"
#include "daemon/core/local_storage/LocalBackupUsage.h"
#include "daemon/core/local_storage/MVSizeCalculationDelegate.h"
#include "daemon/core/controller/OperationCommands.h"
#include "daemon/core/local_storage/TSSizeCalculator.h"
#include "daemon/database/controller/ArchiveCleanupDBRecreateController.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "daemon/enumeration/FolderEnumerator.h"
#include "daemon/enumeration/TarselFileSystemEnumerator.h"
#include "daemon/enumeration/cdp/TarselVexloCDPBackupController.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/enumeration/steering/ServerIndexSync.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailBackupManager.h"
#include "daemon/operations/Backup.h"
#include "daemon/schedule_logs/reports/DaemonEndOfRunReport.h"
#include "daemon/schedule_logs/reports/DaemonOperationReports.h"
#include "daemon/schedule_logs/logs/TarselOperationLogsController.h"
#include "daemon/schedule_logs/logs/TarselScheduleLogsController.h"
#include "foundation/values/Value.h"
#include "tests/support/ExpectRefused.h"

namespace tarsel {
namespace {

// Builds each listed class with services that hold no clock and expects its constructor to refuse
// with a message that names the class. The table pairs the expected name with a function that does
// the building, and the loop at the end runs the rows through one shared check. Since the services
// are empty altogether, the rows also fix an order: the clock has to be checked before other
// requirements.
TEST(RequiredClock, EachLayerBuiltWithoutAClockIsRefusedAndNamed) {
  struct Case {
    // The name as it must appear in the message; the rest of the sentence is added in the loop.
    std::string layer;
    // Building is put off until the check calls this, so the exception is thrown inside the check
    // and not while the table is made.
    std::function<void()> build;
  };
  // Several of these classes, such as Backup and ThumbnailBackupManager, need a spawner too and
  // lack it here. If one of them looked for its spawner first, its row would fail with the wrong
  // message. A class that newly requires a clock gets a row here.
  const Case cases[] = {
      {"OperationCommands", [] { OperationCommands c{OperationCommands::Services{}}; }},
      {"LocalBackupUsage", [] { LocalBackupUsage u{LocalBackupUsage::Services{}}; }},
      {"BackupSetSizeCalculator", [] { BackupSetSizeCalculator c{BackupSetSizeCalculator::Services{}}; }},
      {"MVSizeCalculationDelegate", [] { MVSizeCalculationDelegate d{MVSizeCalculationDelegate::Services{}}; }},
      {"TSSizeCalculator", [] { TSSizeCalculator c(nullptr, TSSizeCalculator::Services{}); }},
      {"ArchiveCleanupDBRecreateController",
       [] { ArchiveCleanupDBRecreateController c(Value(), ArchiveCleanupDBRecreateController::Services{}); }},
      {"FolderEnumerator", [] { FolderEnumerator e{FolderEnumerator::Services{}}; }},
      {"TarselFileSystemEnumerator", [] { TarselFileSystemEnumerator e{TarselFileSystemEnumerator::Services{}}; }},
      {"TarselVexloCDPBackupController",
       [] { TarselVexloCDPBackupController c{TarselVexloCDPBackupController::Services{}}; }},
      {"DedupFileEnumeration", [] { DedupFileEnumeration e{DedupFileEnumeration::Services{}}; }},
      {"ServerIndexSync", [] { ServerIndexSync s{ServerIndexSync::Services{}}; }},
      {"ThumbnailBackupManager",
       [] { ThumbnailBackupManager m(ThumbnailBackupManager::Account{}, ThumbnailBackupManager::Services{}); }},
      {"Backup", [] { Backup b(Backup::Settings{}, Backup::Services{}); }},
      {"DaemonEndOfRunReport", [] { DaemonEndOfRunReport r{DaemonEndOfRunReport::Services{}}; }},
      {"DaemonOperationReports", [] { DaemonOperationReports r{DaemonOperationReports::Services{}}; }},
      {"TarselOperationLogsController",
       [] { TarselOperationLogsController c{TarselOperationLogsController::Services{}}; }},
      {"TarselScheduleLogsController",
       [] { TarselScheduleLogsController c{TarselScheduleLogsController::Services{}}; }},
      {"LocalTSDatabaseWrapper", [] { LocalTSDatabaseWrapper w{LocalFileDatabaseServices{}}; }},
  };
  // Gives, for example, "Backup was built without a clock". The wording is the same for all rows,
  // so a class that phrases its refusal differently fails.
  for (const auto& c : cases) test::expectRefused(c.build, c.layer + " was built without a clock");
}

}  // namespace
}  // namespace tarsel
