#pragma once
// The services the enumeration steering (DaemonEnumerationService and its
// ServerIndexSync) is handed: the client applications it tells, the
// profiles and enumerations it steers, and the backup pipeline it asks and
// restarts. In the program the daemon controller, the pipeline and the
// scheduler stand behind them (daemon/main.cpp); tests hand in recorders.
//
// Threads: any thread (the steering's queues and walks, the main queue).

#include <memory>
#include <string>
#include <vector>

#include "foundation/protocol/BackupRestoreRequest.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ContinuousProtectionControl;
class DedupFileEnumeration;

// The client applications of the machine's profiles.
class EnumerationClientService {
 public:
  virtual ~EnumerationClientService() = default;
  // A message (tag 100) to the client application of the profile.
  virtual void sendToClient(const Value& message, const std::string& profile) = 0;
  // The scanning state ("Online" backup set) to the client application of the profile.
  virtual void sendScanningStatus(const std::string& profile, const std::string& user, bool shouldStop,
                                  bool isDBUpdate) = 0;
  // The daemon controller that countdown records name as theirs (nullptr when none).
  virtual void* countdownOwner() = 0;
};

// The profiles the daemon knows and the enumerations it steers.
class ProfileEnumerationsService {
 public:
  virtual ~ProfileEnumerationsService() = default;
  // The machine accounts (profiles) the daemon knows.
  virtual std::vector<std::string> profiles() const = 0;
  // Makes the enumeration of (user, profile, backup-set type) and registers
  // it with the registry; nullptr when none can be made.
  virtual std::shared_ptr<DedupFileEnumeration> makeEnumeration(const std::string& user, const std::string& profile,
                                                                const std::string& backupsetType) = 0;
  // The daemon's continuous-protection controller (nullptr when none).
  virtual std::shared_ptr<ContinuousProtectionControl> continuousProtection() = 0;
};

// The backup pipeline as the steering sees it.
class BackupPipelineService {
 public:
  virtual ~BackupPipelineService() = default;
  // Whether the scheduler runs a scheduled online backup of (user, profile).
  virtual bool isOnlineScheduleBackupRunning(const std::string& user, const std::string& profile) = 0;
  // The pipeline's stop-and-restart of enumeration and backup.
  virtual void stopBackupAndRestartEnumerationAndBackup(const Value& details) = 0;
  // The interactive-operation entry, as a "BackupRestore" request.
  virtual void checkForBackup(const BackupRestoreRequest& request) = 0;
  // The daemon's "de-duplication setting just changed" flag, raised by the
  // setting message and cleared by the pipeline's stop for restart.
  virtual bool isDedupStateChanged() = 0;
  // Marks the profile's cache database to be skipped by the next backup.
  virtual void updateCacheDBSkip(const std::string& user, const std::string& profile) = 0;
};

}  // namespace tarsel
