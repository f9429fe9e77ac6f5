// TarselDaemon: the root backup daemon. The entry sequence lives in
// foundation/program and the application in daemon/core so that both can be
// tested; this file only wires the seams.
#include "daemon/core/DaemonApplication.h"
#include "daemon/core/DaemonBackupDatabaseService.h"
#include "daemon/database/DataBaseControllerRegistry.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "foundation/users/UserDS.h"
#include "daemon/core/DaemonCoreServices.h"
#include "foundation/program/ProgramEntry.h"
#include "foundation/runtime/Clock.h"
#include "foundation/utils/MVUtility.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"

namespace {

// The backup databases ask the user registry about accounts.
class RegistryAccountInfo final : public tarsel::DatabaseAccountInfo {
 public:
  int typeOfUser(const std::string& user) override { return tarsel::UserDS::userDsObject().typeOfUser(user); }
  std::string currentMPCNameForUser(const std::string& user) override {
    return tarsel::UserDS::userDsObject().currentMPCNameForUser(user);
  }
};

// The backup-database service of the message table (messages 28 and 42).
std::shared_ptr<tarsel::BackupDatabaseService> makeBackupDatabaseService(const tarsel::Accounts& accounts) {
  static RegistryAccountInfo info;
  static tarsel::DataBaseControllerRegistry databases(tarsel::DataBaseControllerServices(info, accounts));
  tarsel::DaemonBackupDatabaseService::Seams seams;
  seams.dbControllerForUser = [](const std::string& user, const std::string& profile) {
    return databases.dbControllerForUser(user, profile);
  };
  seams.typeOfUser = [](const std::string& user) { return tarsel::UserDS::userDsObject().typeOfUser(user); };
  seams.storagePort = [](const std::string& profile) {
    return tarsel::UserDS::userDsObject().getVexloSrvPort(profile);
  };
  seams.accounts = std::shared_ptr<const tarsel::Accounts>(&accounts, [](const tarsel::Accounts*) {});
  return std::make_shared<tarsel::DaemonBackupDatabaseService>(std::move(seams));
}

}  // namespace

int main(int argc, char** argv) {
  tarsel::RealAccounts accounts;
  tarsel::RealConsoleUser consoleUser(accounts);
  tarsel::LastConsoleUserName lastConsoleUser = []() -> std::optional<std::string> {
    return tarsel::MVUtility::lastConsoleUserName();
  };
  tarsel::setDaemonApplicationStart([&accounts](int, char**) {
    // The layers above the daemon core register their services here as they
    // are built; until then the start-up reports each one it has to skip.
    tarsel::DaemonServices services;
    services.backupDatabase = makeBackupDatabaseService(accounts);
    // The daemon core's own services; kept here for the life of the program.
    static tarsel::DaemonCoreServiceSet core =
        tarsel::addDaemonCoreServices(services, std::make_shared<tarsel::RealAccounts>());
    return tarsel::runDaemonApplication(std::move(services));
  });
  tarsel::DaemonEntrySeams seams{consoleUser, lastConsoleUser, tarsel::Clock::system()};
  return tarsel::daemonMain(argc, argv, seams);
}
