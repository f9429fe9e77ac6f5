#pragma once
// CoreOperationsService: what the daemon core asks of the core operation
// pipeline (the coordinator of backups and restores). The pipeline implements
// it; the daemon controller holds it through DaemonServices.
//
// Threads: called from the daemon's main queue (message dispatch, start-up).
// Calls return at once; the work they start runs on the pipeline's threads.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/core/services/MonitorMessageService.h"
#include "foundation/protocol/OperationStartRequest.h"
#include "foundation/values/Value.h"

namespace tarsel {

class Clock;
class CurrentJobsFile;
class DispatchQueue;
class UserDS;
struct DaemonServices;

// What the pipeline and its operations' logs use of the daemon core: the
// messages to the monitors and clients, the daemon's clock, main queue, user
// registry, current-jobs record and services, and the follow-ups of a
// completion.
// Implemented by the daemon controller, so the pipeline never needs the
// controller itself.
//
// Threads: any thread.
class CoreOperationsDaemon {
 public:
  virtual ~CoreOperationsDaemon() = default;
  virtual MonitorMessageService& monitorMessages() = 0;
  virtual Clock& clock() const = 0;
  virtual DispatchQueue& mainQueue() const = 0;
  virtual UserDS& registry() const = 0;
  virtual CurrentJobsFile& currentJobs() = 0;
  virtual const DaemonServices& services() const = 0;
  // A completion's follow-up in the daemon core (the operation code names it).
  virtual void notifyDaemonWithOpCode(const std::string& opCode, const std::optional<Value>& backupSet,
                                      const std::string& user, const std::string& profile) = 0;
};

class CoreOperationsService {
 public:
  virtual ~CoreOperationsService() = default;
  // Hands the coordinator the daemon core (once, at start-up), or null to let
  // go of it. The daemon core outlives the service's use of it.
  virtual void setDaemonController(CoreOperationsDaemon* controller) = 0;
  // Stops every running core operation of the account in the profile.
  virtual void stopAllCoreOperationsForUser(const std::string& user, const std::string& profile) = 0;
  // Has the account's running backup send its last progress to the monitor again.
  virtual void sendProgressForOngoingCoreOperationToUser(const std::string& user, const std::string& profile) = 0;
  // "clientCoreOperation" data, read at the daemon's entry: start, pause,
  // resume or stop an operation.
  virtual void receivedCoreOperationMessageWithDetails(const OperationStartRequest& request) = 0;
  // "bandwidthThrottleChanged" data ("userName", "profileName").
  virtual void receivedBandwidthThrottleChangedMessageWithDetails(const Value& details) = 0;
  // {"userName", "profileName", "cancelType"}: stops the online backup, after
  // which enumeration and backup start again.
  virtual void stopBackupAndRestartEnumerationAndBackupWithDetails(const Value& details) = 0;

  // Entries of the scheduler and the continuous backups.
  // A scheduled start, pause, resume or stop (an operation request). True
  // when the pipeline took it (a start: started, or parked to start later).
  virtual bool startScheduleOperationWithDetails(const OperationStartRequest& request) = 0;
  // A continuous backup of a storage-service account (start type 2).
  virtual void startCDPBackupOperationWithDetails(const OperationStartRequest& request) = 0;
  // Stops the operation the partial request names (account, profile, type) for `reason`.
  virtual void stopOperationForOpDetails(const OperationStartRequest& partial, std::int64_t reason) = 0;
  // Whether the account's continuous backup (start type 2) runs for the request's profile.
  virtual bool isVexloCDPBackupRunning(const OperationStartRequest& request) = 0;
  virtual void stopVexloCDPBackupOperationWithDetails(const OperationStartRequest& request) = 0;
  // Whether any core operation of the account runs in the profile. The
  // pipeline answers; a service without operations has none running.
  virtual bool doesOperationExistForUser(const std::string& user, const std::string& profile) {
    (void)user;
    (void)profile;
    return false;
  }
};

}  // namespace tarsel
