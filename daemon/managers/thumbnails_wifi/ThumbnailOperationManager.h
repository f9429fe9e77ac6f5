#pragma once
// ThumbnailOperationManager: one per account (kept by the user registry).
// While an online backup runs, every uploaded image is added here; each 25
// distinct images make a batch, and what is left when the backup completes
// makes a last one. Batches are generated one after another on the
// manager's own worker thread (ThumbnailGenerator), each then uploaded on a
// thread of its own (ThumbnailBackupManager); nothing in the backup waits.
//
// A batch lives in "<ThumbFolderPath>/Thumbs_<time>_<n>" (root-owned, 0700),
// the folder the daemon's start-up clean-up scans, so batches whose upload
// failed are found again. A batch is removed after a successful upload, or
// when its generation failed or made nothing.
//
// For accounts with a private key, the key is written (scrambled) to
// "<ApplicationRootFolderPath>/<user>/MVKey.txt", mode 0600.
//
// After the last batch has run, the manager tells the registry that the
// account's thumbnail job is over (the next backup gets a new manager).
//
// Threads: any thread may add images; the worker and upload threads hold the
// manager's shared state, so the manager may be dropped from any of them.

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/managers/thumbnails_wifi/ThumbnailBackupManager.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailGenerator.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/users/RegistryObject.h"

namespace tarsel {

class AccountKindService;
class ClientUser;
class Clock;
class UserDS;

// Who hears that the last batch of an account's thumbnail job has run (the
// user registry, which then forgets the account's manager).
class ThumbnailJobService {
 public:
  virtual ~ThumbnailJobService() = default;
  virtual void thumbnailJobFinishedForUser(const std::string& user) = 0;
};

// The registry's end of a thumbnail job: it forgets the account's manager.
// `registry` outlives the service.
std::shared_ptr<ThumbnailJobService> registryThumbnailJobs(UserDS& registry);

class ThumbnailOperationManager final : public RegistryObject, public TarselThumbnailManaging {
 public:
  struct Services {
    Clock* clock = nullptr;  // required
    ThumbnailGenerator::Tools tools;
    std::shared_ptr<ThumbnailUploadService> upload;          // none: a Backup run
    // Required (the constructor throws std::invalid_argument without them):
    std::shared_ptr<const AccountKindService> accountKinds;  // the account's type
    std::shared_ptr<ThumbnailJobService> jobs;               // told when the last batch has run
    std::string thumbFolder;  // none: the key table's "ThumbFolderPath" of the user
  };

  ThumbnailOperationManager(const ClientUser& user, Services services);
  // Waits for the batches and uploads still running (unless called on one of their threads).
  ~ThumbnailOperationManager() override;

  void setMDestinationPath(const std::string& path) override;
  void addToCraeteThumbnail(const std::string& imagePath) override;
  void creatAndUploadResidualThumbnail() override;

  // Batches whose upload still runs.
  std::size_t ctrlCount() const;
  // Blocks until every queued batch and every upload has ended (tests, shutdown).
  void waitForIdle();
  // The folder batches are made in.
  std::string thumbFolder() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarsel
