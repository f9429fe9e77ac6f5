#pragma once
// What a de-duplicating enumeration asks of the daemon around it. The daemon
// controller's side (`ControllerDedupHost`) implements DedupEnumerationHost
// over TarselDaemonController; an enumeration made without one (the backup
// manager's) sends nothing and starts no backup.
//
// Threads: every member may be called from any thread (the walk, the
// checksum queue, the mount thread) and returns without waiting for the work
// it asks for.

#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class DedupEnumerationHost {
 public:
  virtual ~DedupEnumerationHost() = default;
  // A message of the client application registered for `profile`, sent only
  // while that profile's signed-in account is `user` (tag 100).
  virtual void sendToClient(const Value& message, const std::string& profile, const std::string& user) = 0;
  // "scanningStatus": start (shouldStop NO), stop (YES) or database clean-up.
  virtual void sendScanningStatus(const std::string& backupsetType, const std::string& profile,
                                  const std::string& user, bool shouldStop, bool isDBUpdate) = 0;
  // The push of per-entry sizes to the web console (online type 1); `details`
  // null: the console reads the database's totals.
  virtual void updateBackupSetSizeDetails(int backupType, const std::string& user, const std::string& profile,
                                          const Value& details, bool shouldUpdateDB) = 0;
  // The profile's backup countdown: whether one runs, and starting one with
  // {"profileName", "userName", "isCDP"}.
  virtual bool validateBackupTimer(const std::string& profile) = 0;
  virtual void initiateBackupTimer(const Value& request) = 0;
  // A continuous backup of the changes gathered for (user, profile).
  virtual void initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) = 0;
};

// The scheduled online backups of a profile, as the schedule file holds them.
class ScheduledBackupLookup {
 public:
  virtual ~ScheduledBackupLookup() = default;
  // YES when an online backup of (profile, user) is due within 15 minutes or
  // is running; NO when none is or the schedule cannot be read.
  virtual bool isScheduleJobForTimeInterval(const std::string& profile, const std::string& user) = 0;
};

}  // namespace tarsel
