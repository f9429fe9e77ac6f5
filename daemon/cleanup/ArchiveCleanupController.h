#pragma once
// ArchiveCleanupController: the daemon's side of the archive cleanup of one
// profile. The main desktop application asks for the candidate lists (the
// backup database writes them from its cleanup table), lets the user choose,
// deletes on the server and then names the deleted entries in a result file;
// the controller removes those entries from the cleanup table.
//
//  - performCleanupForArchiveCleanup(notify): the whole backup set; with
//    notify the client gets {"type": "archiveCleanup", "data": {"state":
//    "FetchComplete" or "Error", ...}} (tag 100);
//  - performSelectiveCleanupForArchiveCleanup(chosen): the chosen part of the
//    backup set; the result is always sent;
//  - completeCleanupOperationForFilePath(path): ends the cleanup and removes
//    the listed entries. The result file must resolve inside the profile's
//    home folder and be a regular file of the profile's user (opened without
//    following a link); anything else is refused with a trace line and
//    neither read nor removed.
//
// The "ArchiveCleanup" request reaches it as an ArchiveCleanupRunner through
// the user registry (the enumeration layer's ServerIndexSync sends FetchStart
// and checks the message).
//
// One controller per profile (the user registry keeps it). Threads: the
// caller's; the database calls block until the backup database has done the
// work. The flags and names are atomic or locked.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/enumeration/steering/ArchiveCleanupRunner.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/RegistryArchiveCleanup.h"
#include "foundation/values/Value.h"

namespace tarsel {

class CleanupAccess;

// The name this computer has in an account's set of computers (the user
// registry keeps it).
class ComputerNameService {
 public:
  virtual ~ComputerNameService() = default;
  virtual std::string currentMPCName(const std::string& user) const = 0;
};

class ArchiveCleanupController final : public RegistryArchiveCleanup, public ArchiveCleanupRunner {
 public:
  static constexpr long kTag = 100;

  // What the controllers are handed. A missing service: account type 0, no
  // computer name, no backup database (nothing fetched or removed) and
  // nothing sent.
  struct Services {
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const MountTable> mounts;
    std::shared_ptr<const AccountKindService> accountKinds;
    std::shared_ptr<const ComputerNameService> computerNames;
    std::shared_ptr<const BackupDatabaseLookupService> databases;
    // The client of the profile and account.
    std::shared_ptr<MonitorMessageService> messages;
  };

  // Largest deletion result file read.
  static constexpr std::size_t kMaxResultBytes = 256u << 20;

  ArchiveCleanupController(Services services, std::string user, std::string profile);

  // RegistryArchiveCleanup.
  std::string userName() const override;
  void setShouldStopCleanupOperation(bool stop) override { shouldStop_ = stop; }

  std::string profileName() const;
  bool shouldStopCleanupOperation() const { return shouldStop_; }
  bool isCleanupInProgress() const { return inProgress_; }
  void setCleanupAccess(std::shared_ptr<CleanupAccess> db);

  std::vector<std::string> backupSetForCleanup() const;
  std::vector<std::string> filterBackupSet(const std::vector<std::string>& chosen) const;
  // ArchiveCleanupRunner. A database given to prepare is used in place of the
  // service's; the fetches return the outcome of the database (also sent when asked).
  void prepareArchiveCleanup(const std::shared_ptr<CleanupAccess>& database, const std::string& profile,
                             const std::string& user) override;
  bool performCleanupForArchiveCleanup(bool notify) override;
  bool performSelectiveCleanupForArchiveCleanup(const std::vector<std::string>& chosen) override;
  void completeCleanupOperationForFilePath(const std::optional<std::string>& path) override;
  void removeEntriesFromMvfile_cleanupAfterCleanupSuccess(const std::optional<std::string>& path);

  // The lines of a deletion result file of the profile, or nullopt (traced)
  // when the path is outside the home folder, a link, not a regular file or
  // not the profile user's. `identity` gets the file's device and inode.
  std::optional<std::vector<std::string>> readResultFile(const std::string& path,
                                                         std::pair<dev_t, ino_t>* identity) const;

 private:
  std::shared_ptr<CleanupAccess> database();
  bool fetch(const std::vector<std::string>& set, bool notify);
  void send(const std::string& state);

  Services services_;
  mutable Mutex mu_;
  std::string user_ TARSEL_GUARDED_BY(mu_);
  std::string profile_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<CleanupAccess> db_ TARSEL_GUARDED_BY(mu_);
  std::atomic<bool> shouldStop_{false};
  std::atomic<bool> inProgress_{false};
};

// The factory the user registry calls on a miss.
std::function<std::shared_ptr<RegistryArchiveCleanup>(const std::string& user, const std::string& profile)>
makeArchiveCleanupFactory(ArchiveCleanupController::Services services);

}  // namespace tarsel
