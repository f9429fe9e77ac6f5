#pragma once
// DaemonMessageHandlers: what the daemon does with each message a monitor or
// client sends (MessageHandlerTable names the handler of each message; the
// controller's dispatcher hands it the messages it let in). The handlers hand
// a message on to the layer that serves it, or act on the daemon-wide state
// the controller keeps (registration of the peers, the account folders, the
// run state).
//
// Built by the composition root after the controller and handed to it
// (TarselDaemonController::setMessageHandlers) before the socket opens. A
// layer's service left unset makes its messages traced and skipped ("not
// available in this program"), never a crash.
//
// Threads: the handlers run on the controller's main queue; their follow-ups
// run on the controller's background queue, after a delay on the main queue,
// or (core operation requests) on one serial queue per account.
//
// Lifetime: must outlive the controller it was handed to (its delayed and
// background work is cancelled or drained with the controller).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/messages/MessageHandlerTable.h"
#include "daemon/core/services/DaemonServices.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselDaemonController;

class DaemonMessageHandlers final : public MessageHandlers {
 public:
  struct Services {
    // Required: the daemon-wide state (peers, account, run state) and the
    // controller's queues.
    TarselDaemonController* daemon = nullptr;
    // The other layers' services; a missing one: its messages are traced and skipped.
    DaemonServices layers;
    UserDS* registry = nullptr;                   // required: the program's user registry
    Clock* clock = nullptr;                       // required
    NotificationCenter* notifications = nullptr;  // required
    std::shared_ptr<const MountTable> mounts;     // none: no volumes
  };

  // Throws std::invalid_argument naming the missing required service.
  explicit DaemonMessageHandlers(Services services);
  DaemonMessageHandlers(const DaemonMessageHandlers&) = delete;
  DaemonMessageHandlers& operator=(const DaemonMessageHandlers&) = delete;

  void registerClient(const Value& data, const Connection& connection) override;
  void registerMonitor(const Value& data, const Connection& connection) override;
  void handleLogout(const Value& data) override;
  void handleAutoLogin(const Value& data) override;
  void handleNormalLogin(const Value& data) override;
  void openProductFolderToMonitors() override;
  void checkFullDiskAccess(const Value& data) override;
  void sendFullDiskAccessState(const Value& data) override;
  void checkForBackup(const Value& data) override;
  void coreOperationRequest(const Value& data) override;
  void bandwidthThrottleChanged(const Value& data) override;
  void scheduleThrottleChanged(const Value& data) override;
  void continuousProtectionTimer(const Value& data) override;
  void fireBackupTimer(const Value& data) override;
  void handleEnumeration(const Value& data) override;
  void stopLocalBackupAndStartOnlineBackup(const Value& data) override;
  void deleteFilesOfOperation(const Value& data) override;
  void deleteFilesFromDatabase(const Value& data) override;
  void excludeSettingsChanged(const Value& data) override;
  void saveRootDeviceInfo(const Value& data) override;
  void performArchiveCleanup(const Value& data) override;
  void handleBackupSetChanged(const Value& data) override;
  void resetBackupStatus(const Value& data) override;
  void recreateArchiveCleanupDatabase(const Value& data) override;
  void recreateLocalDbConnections(const Value& data) override;
  void deduplicationState(const Value& data) override;
  void stopSizeCalculation() override;
  void calculateSize(const Value& data) override;
  void postLastActivity(const Value& data) override;
  void registerAlerts(const Value& data) override;
  void remoteManage(const Value& data) override;
  void stopAllChannels(const Value& data) override;
  void machineDeleted(const Value& data) override;
  void stopSync(const Value& data) override;
  void traceHandling(const std::string& line) const override;

 private:
  // Stores the type a sign-in message tells, over any type stored before.
  void replaceAccountType(std::int64_t type, const std::string& user);
  void trace(const std::string& line) const;
  // Opens the application folder to the monitors and tells them so.
  void setPermission();
  void messageSkipped(const std::string& type, const char* service) const;
  // FullDiskAccess (check: the daemon's own access) and FDAMessage, a second later.
  void fullDiskAccessMessage(const char* type, const Value& data, bool check);
  void sendResetProfileUser();
  void sendUpdateLockDetails(const std::string& user);
  // Scanning status and file count of a de-duplicating account's "Online"
  // enumeration to its client (registration and sign-in).
  // `onlyOwnEnumeration`: the scanning status goes out only for an enumeration
  // that works for this account and is not a continuous-protection one.
  void sendEnumerationStateToClient(const std::string& user, const std::string& profile, bool onlyOwnEnumeration);
  // After a valid sign-in: the administrator channel of the parent account is
  // reset when the queue holds it with another server. True when it was.
  bool resetAdminChannelIfMoved(const std::string& user, const std::string& profile);
  void stopCDPIfWatchingAnotherAccount(const std::string& user);

  // Core operation requests off the main queue, one serial queue per account
  // (made at its first request): a start may wait seconds for its account's
  // slot, and neither the socket's other messages nor another account's
  // requests wait behind it. Past kMaxAccountQueues accounts, and for the
  // requests that name no account, the shared queue.
  static constexpr std::size_t kMaxAccountQueues = 64;
  DispatchQueue& coreOperationQueueFor(const std::string& account);

  TarselDaemonController& daemon_;
  const DaemonServices services_;
  UserDS& registry_;
  Clock& clock_;
  NotificationCenter& notifications_;
  const std::shared_ptr<const MountTable> mounts_;

  Mutex mu_;
  std::map<std::string, Clock::WallTime> autoLoginDetails_ TARSEL_GUARDED_BY(mu_);

  // Last, so they stop first: their tasks use the members above.
  DispatchQueue coreOperationQueue_;
  Mutex accountQueuesMu_;
  std::map<std::string, std::unique_ptr<DispatchQueue>> accountOperationQueues_ TARSEL_GUARDED_BY(accountQueuesMu_);
};

}  // namespace tarsel
