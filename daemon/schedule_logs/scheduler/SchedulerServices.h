#pragma once
// The services the daemon's scheduler (daemon::TarselSchedulerController) is
// handed besides the machine's parts: the operation pipeline it starts and
// stops jobs through, the logs controllers of the jobs it does not run, the
// remote-management notices and the once-a-day account check. In the program
// DaemonScheduler builds them over the daemon controller's services; tests
// hand in small fakes. A missing service: the step is skipped (and traced
// where the scheduler says so).
//
// Threads: the scheduler's thread; the remote notices on threads of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/protocol/OperationStartRequest.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselOperationLogsController;

// What became of a start request the scheduler handed over.
enum class ScheduledStart {
  Taken,     // started, or parked behind a stopping operation
  SlotBusy,  // another operation of the account holds its slot: nothing was done
  Refused,   // not taken for another reason
};

// The operation pipeline as the scheduler drives it.
class SchedulePipelineService {
 public:
  virtual ~SchedulePipelineService() = default;
  // Hands a start request over, once: it never waits for a taken slot (the
  // scheduler tries again on a timer of its own).
  virtual ScheduledStart startOperation(const OperationStartRequest& request) = 0;
  virtual void stopOperation(const OperationStartRequest& partial, std::int64_t cancellationType) = 0;
  virtual bool isCDPBackupRunning(const OperationStartRequest& request) = 0;
  virtual void stopCDPBackup(const OperationStartRequest& request) = 0;
  // The details of the account's running operation of an operation type.
  virtual std::optional<Value> runningOperationDetails(const std::string& user, std::int64_t type) = 0;
  // Asks for a wake of the machine (the coordinator's didWakeSystemOnDate).
  virtual bool wakeSystemOnDate(Clock::WallTime at) = 0;
};

// A new logs controller for a skipped job, an alert or the cut-off record.
class SchedulerLogsService {
 public:
  virtual ~SchedulerLogsService() = default;
  virtual std::shared_ptr<TarselOperationLogsController> makeLogsController() = 0;
};

// Remote management's side of the scheduler.
class RemoteNoticeService {
 public:
  virtual ~RemoteNoticeService() = default;
  // Tells remote management through the profile's channels.
  virtual void invokeConnectedChannels(const std::string& profile, const Value& notice) = 0;
  virtual void checkForRemoteManageIpChange(const Value& lastLogin, const std::string& profile) = 0;
};

// The account-details request (form body) of the once-a-day account check:
// the reply text, or nothing when the request failed.
class UserDetailsRequestService {
 public:
  virtual ~UserDetailsRequestService() = default;
  virtual std::optional<std::string> postUserDetails(const FormFields& form) = 0;
};

// What the account check reads and starts in the daemon.
class AccountCheckService {
 public:
  virtual ~AccountCheckService() = default;
  virtual bool isDaemonStartedWithin5mins() const = 0;
  virtual void deduplicationCheck(const Value& details) = 0;
  virtual void updateTrustInfo(const std::string& user, int value) = 0;
};

}  // namespace tarsel
