#pragma once
// DirectRunnerEntry: the direct runner's backup and restore entries
// (ExecuteBackup, ExecuteRestore) and their ends before any engine runs: the
// empty set, the cut-off at the job's start, a local de-duplicating backup
// without its folder, a restore location that cannot be used, a step that
// fails, a restore that found nothing to restore. It works on the runner's
// state, queues and controls; the runner owns it.
//
// Threads: any thread, as the runner; one backup entry at a time (the
// runner's entry lock). The runner's state is read and changed under the
// runner's lock.

#include <memory>
#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"

namespace tarsel {

class DirectRunner;
class SearchControllerBase;

class DirectRunnerEntry {
 public:
  explicit DirectRunnerEntry(DirectRunner& runner) : r_(runner) {}
  DirectRunnerEntry(const DirectRunnerEntry&) = delete;
  DirectRunnerEntry& operator=(const DirectRunnerEntry&) = delete;

  struct CutOffSetting {
    bool enabled = false;
    std::optional<Clock::WallTime> time;
  };
  // The restore location: the "RestorePath" file of the account in the
  // profile's home (read without following a link), or the default location
  // when there is no such file; checked with the profile user's rights.
  enum class RestoreLocation { Usable, NotWritable, Missing };
  // A restore that cannot start: its location cannot be written or is
  // missing, or its set is empty. Texts, flag and report of the cause.
  enum class RestoreStartEnd { LocationNotWritable, LocationMissing, EmptySet };

  void ExecuteBackup();
  CutOffSetting cutOffSetting() const;
  void endFailedStep(const std::string& what);
  void ExecuteRestore();
  void endEmptyRestore(bool fromListing);
  void releaseSearchLater(std::shared_ptr<SearchControllerBase> search);

 private:
  void prepareBackup();
  std::string destinationDriveText() const;
  void endEmptyBackupSet();
  bool cutOffAtStart();  // true: the job ended
  void loadCutOffSettings();
  void startBackupServices();
  bool localBackupDestination();  // false: the job ended
  // Queues `task` on the list queue (false once the runner is going); a task
  // that fails ends the job.
  bool startOnListQueue(DispatchQueue::Task task);
  RestoreLocation checkRestoreLocation();
  void endRestoreBeforeStart(RestoreStartEnd cause);

  DirectRunner& r_;
};

}  // namespace tarsel
