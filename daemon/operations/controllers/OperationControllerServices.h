#pragma once
// The services a core operation's controller (TarselCoreOperationMainController)
// is handed, grouped by role: where its progress frames go, what it reads of
// the machine and of the cloud account, the parts it runs with (manager,
// thread, logs) and the follow-ups of its completion in other layers. In the
// program TarselCoreOperations implements them over the daemon core, the user
// registry and the machine's tables; tests hand in small fakes.
//
// Threads: any thread (the controller calls them from the coordinator's
// caller, the manager's thread and the engines' threads).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/AccountTypeService.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/protocol/ProgressFrame.h"
#include "foundation/values/Value.h"

namespace tarsel {

class CoreOperationManager;
class OperationLogsController;
struct CoreOperationManagerInputs;

// Writes an operation's "operationProgress" frames.
class OperationProgressService {
 public:
  virtual ~OperationProgressService() = default;
  // One frame to the clients of the account; with `toMonitors` also to every monitor.
  virtual void sendProgress(const ProgressFrame& frame, const std::string& user, bool toMonitors) = 0;
};

// What an operation reads of the machine.
class OperationMachineService {
 public:
  virtual ~OperationMachineService() = default;
  // The profile's machine account (home folder, uid, gid).
  virtual std::optional<AccountEntry> profileAccount(const std::string& profile) const = 0;
  // Mount points of the volumes a local backup or restore may use.
  virtual std::vector<std::string> volumes() const = 0;
  // The drive holding `path` has a FAT file system.
  virtual bool isFATFileSystem(const std::string& path) const = 0;
  // The account's local destination is the Wi-Fi storage device; the
  // profile's Wi-Fi device is the maker's own.
  virtual bool isWifiDiskForUser(const std::string& user) const = 0;
  virtual bool isTarselWifiDiskForProfile(const std::string& profile) const = 0;
  // The desktop application runs for the Mac user.
  virtual bool isDesktopApplicationRunning(const std::string& macUser) const = 0;
};

// What the user registry records of a cloud account: its type (0-3), and
class OperationAccountService : public AccountTypeService {
 public:
  // The storage-server port of the profile.
  virtual std::string vexloServerPort(const std::string& profile) const = 0;
  // This computer's folder name in the account.
  virtual std::string mpcName(const std::string& user) const = 0;
};

// The manager that carries an operation out and the thread it runs on.
class OperationRunService {
 public:
  virtual ~OperationRunService() = default;
  // The manager of the flow, made from what the controller hands over (null: none).
  virtual std::shared_ptr<CoreOperationManager> makeManager(const CoreOperationManagerInputs& inputs) = 0;
  // Runs `work` (the manager's run) on a thread of its own.
  virtual void launch(std::function<void()> work) = 0;
};

// Makes an operation's logs (details log, day record, result, the completion
// frame).
class OperationLogsService {
 public:
  virtual ~OperationLogsService() = default;
  // Null: this operation keeps no logs.
  virtual std::shared_ptr<OperationLogsController> makeLogs() = 0;
};

// Follow-ups of a completion in other layers. Each answers false when this
// daemon has no such follow-up (the controller traces the step as skipped).
class OperationFollowUpService {
 public:
  virtual ~OperationFollowUpService() = default;
  // The daemon core's follow-up named by the operation code ("bckp": the
  // local file database is brought up to date).
  virtual bool notifyDaemonWithOpCode(const std::string& opCode, const Value& backupSet, const std::string& user,
                                      const std::string& profile) = 0;
  // Measures and reports the space the account's local backups use.
  virtual bool uploadLocalBackupQuota(const std::string& user, const std::string& profile) = 0;
  // An operation without logs: the Mac shuts down after this scheduled job.
  virtual bool setIsPowerOffAfterScheduleJobCompletion(bool powerOff) = 0;
  // The computer was adopted by another: everything of the account stops.
  virtual bool stopAllOperationOnMachineAdopt(const std::string& user, const std::string& deviceID) = 0;
  // The account no longer trusts this computer (cancelled, password mismatch, blocked).
  virtual bool updateTrustInfoForUser(const std::string& user, int value) = 0;
  // The computer was deleted from the account: its operations stop on every profile.
  virtual bool stopAllOperationOnMachineDetailsForUser(const std::string& user) = 0;
};

}  // namespace tarsel
