#pragma once
// ArchiveCleanupDBRecreateController: one rebuild of a profile's cleanup
// database from the server's own list of what this computer backed up. It
// runs the transfer engine as a search over the account (or over this
// computer's folder of it), writes every reported file into a fresh cleanup
// database in batches of 5000, and on success puts that database in place of
// the old one (kept under an "_old" name). On failure the old database stays
// in use. The delegate hears of the end once.
//
// Ownership: shared; the user registry keeps it while the engine runs.
// Threads: InitializeArchiveCleanupDBRecreation on the caller's thread; the
// engine's output, errors and end arrive on the runner's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/controller/ArchiveCleanupDBRecreateControllerProtocol.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/DatabaseLocations.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/keys/KeyTableService.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/Environment.h"
#include "foundation/process/TSRProcessLib.h"
#include "foundation/process/TSRProcessLibController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/users/RegistryObject.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ArchiveCleanupDBRecreateController final
    : public RegistryObject,
      public TSRProcessLibController,
      public std::enable_shared_from_this<ArchiveCleanupDBRecreateController> {
 public:
  struct Services {
    std::shared_ptr<CleanupAccess> cleanup;            // the cleanup area of the profile's backup database
    const Accounts* accounts = nullptr;                // home folders
    std::shared_ptr<const KeyTableService> keys;      // the shipped table unless given
    std::string storagePort = "443";                   // the profile's storage-service port
    Environment environment = Environment::current();  // the engine's whole environment
    Clock* clock = nullptr;                            // required
    Spawner* spawner = nullptr;                        // required: starts the engine
  };

  // initWithDetails: "ProfileName", "UserName", "isDedup", "MPCName".
  ArchiveCleanupDBRecreateController(const Value& details, Services services);
  ~ArchiveCleanupDBRecreateController() override;

  void setDelegate(ArchiveCleanupDBRecreateControllerProtocol* delegate) { delegate_ = delegate; }
  // Sets up and starts the engine. False, with nothing changed and no
  // delegate call, when the rebuild cannot start (bad request, no login
  // details, no device id of a de-duplicating account, no database).
  bool InitializeArchiveCleanupDBRecreation();

  // TSRProcessLibController.
  void updateProgress(const std::string& text, TSRProcessLib& engine) override;
  void getError(const std::string& text, TSRProcessLib& engine) override;
  void processStartedOfEngine(TSRProcessLib& engine) override;
  void processFinishedOfEngine(TSRProcessLib& engine) override;

  // The local path of a reported server path: unchanged for a
  // de-duplicating account, else without the computer's folder (its first
  // component); nullopt when nothing is left.
  static std::optional<std::string> GetFolderPathToBeInserted(const std::string& serverPath, bool isDedup);

  const std::string& profileName() const { return profileName_; }
  const std::string& userName() const { return userName_; }
  bool isDedupUser() const { return isDedupUser_; }
  const std::string& mpcName() const { return mpcName_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::string& sourceFolder() const { return sourceFolder_; }
  // The engine command, executable first (secrets included: never trace it unmasked).
  const std::vector<std::string>& engineArguments() const { return engineArguments_; }

 private:
  void parseSearchOutput(const std::string& text);
  void writeBatch();
  void finish(bool success);

  Services services_;
  ArchiveCleanupDBRecreateControllerProtocol* delegate_ = nullptr;
  std::string profileName_;
  std::string userName_;
  bool isDedupUser_ = false;
  std::string mpcName_;
  std::string deviceId_;
  std::string sourceFolder_;
  std::vector<std::string> engineArguments_;
  PrivateArgumentFile argumentFile_;
  bool requestValid_ = true;

  std::mutex mu_;  // guards backedupFiles_ and count_
  std::vector<std::string> backedupFiles_;
  std::int64_t count_ = 0;
  std::atomic<bool> finished_{false};
  std::atomic<bool> started_{false};

  // Last: destroyed first, so the runner never calls into a half-destroyed controller.
  std::unique_ptr<TSRProcessLib> taskEngineOperation_;
};

}  // namespace tarsel
