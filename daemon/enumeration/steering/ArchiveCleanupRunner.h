#pragma once
// ArchiveCleanupRunner: what the message "ArchiveCleanup" asks of a profile's
// archive cleanup. The cleanup layer's controller (the registry's
// archiveCleanupController object) implements it besides
// RegistryArchiveCleanup; ServerIndexSync finds it through a cast.
//
// Threads: called from the daemon's message handling; each call returns once
// the work is handed to the cleanup's own threads.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarsel {

class CleanupAccess;

class ArchiveCleanupRunner {
 public:
  virtual ~ArchiveCleanupRunner() = default;
  // The cleanup area of the backup database, profile and account of the
  // cleanup about to start.
  virtual void prepareArchiveCleanup(const std::shared_ptr<CleanupAccess>& database, const std::string& profile,
                                     const std::string& user) = 0;
  // The paths of the message's "selectiveCleanup": only the backup-set items
  // they name. Returns whether the lists were written.
  virtual bool performSelectiveCleanupForArchiveCleanup(const std::vector<std::string>& chosen) = 0;
  // The whole backup set; with `notify` the client hears the outcome.
  virtual bool performCleanupForArchiveCleanup(bool notify) = 0;
  // The client application deleted the files the cleanup found; `filePath`
  // (an absolute path in the profile's home, not yet opened) names its result.
  virtual void completeCleanupOperationForFilePath(const std::optional<std::string>& filePath) = 0;
};

}  // namespace tarsel
