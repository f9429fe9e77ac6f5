#pragma once
// RemoteDashboardLogs: what one backup or restore of the operation pipeline
// shows on the remote dashboard of its profile. While the file list is
// prepared, a preparing item every 10 s; then at most one progress item every
// 5 s, never with a lower percentage than the last one sent; a stop item at
// the end. A backup's status goes to the account's dashboard: "in progress" at
// the start and the final status at the end; a final status the server did
// not take waits in the account's "LastBackupStatus" file (root's, outside
// the homes) for the client to send once the network is back. A scheduled
// backup skipped beside a running backup of the same profile sends no status.
//
// The items reach the profile's client through RemoteDashboard; the client
// is looked up for each item (a client replaced meanwhile gets the next one).
// Continuous backups (start type 2) get none of this: the reports make no
// such object for them.
//
// Threads: made and started on the operation controller's thread; progress
// items from the controller's progress thread; completion on its thread. The
// preparing items run on a thread of their own that waits on the Clock and
// ends with the first progress item or the stop item (joined by the stop and
// by the destructor).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "daemon/schedule_logs/reports/RemoteDashboard.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class RemoteDashboardLogs {
 public:
  static constexpr auto kPreparingStep = std::chrono::seconds(10);
  static constexpr auto kProgressStep = std::chrono::seconds(5);

  struct Services {
    Clock* clock = nullptr;                           // required
    std::shared_ptr<const RemoteDashboard> dashboard;  // required
    // Whether the pipeline runs an operation of `type` for the account and
    // profile (the skip rule). Optional: without it no status is held back.
    std::function<bool(const std::string& user, std::int64_t type, const std::string& profile)> runningOperation;
    // The operation's own trace. Optional: without it the lines go to the
    // remote trace.
    std::function<void(const std::string& line)> operationTrace;
  };

  struct Facts {
    std::int32_t operationType = 0;  // 0 online backup, 1 local backup, 2 online restore, 3 local restore
    std::int32_t startType = 0;
    std::int32_t logsUpdateType = 0;  // 1: the log of a skipped scheduled job
    std::string userName;             // the account
    std::string profile;
  };

  RemoteDashboardLogs(Services services, Facts facts);
  ~RemoteDashboardLogs();
  RemoteDashboardLogs(const RemoteDashboardLogs&) = delete;
  RemoteDashboardLogs& operator=(const RemoteDashboardLogs&) = delete;

  // The start: the "in progress" status, then the preparing items.
  void createDashboardLogs();
  void startUpdatingRemoteWithPreparingFileList();
  // One preparing item (nothing once the preparing items are stopped).
  void sendRemotePreparingFileList();
  // {"progressData": the progress record, "enumCompleted": bool}.
  void sendRemoteOperationProgressWithData(const Value& data);
  // The end: the stop item, the final status unless the skip rule holds it
  // back. `status` is the operation's status code.
  void completeUpdatingRemoteProgressChannel();
  void completeWithStatus(std::int64_t status);
  void updateDashboardLogsWithProgress(std::int64_t inProgress, std::int64_t status);
  bool shouldUpdateAccountDashboardLogs() const;

  // The web-socket flow's status record: the plain server time, "_", the
  // state ("3" in progress, the status when finished, else empty), then "_0"
  // for an online backup or "_1" for a local one.
  static std::string createLastBackupStatusForDashboard(const std::string& plainServerTime,
                                                        std::int64_t inProgress, std::int64_t status,
                                                        std::int32_t operationType);

  // The derived values of every item.
  std::string opType() const;
  std::string prgtype() const;
  std::string bkpSetName() const;

 private:
  void preparingLoop();
  void stopPreparing();
  void operationTrace(const std::string& line) const;

  Services services_;
  const Facts facts_;
  Mutex mu_;
  std::condition_variable cv_;
  bool stopPreparing_ TARSEL_GUARDED_BY(mu_) = false;
  Clock::Duration lastUpdate_ TARSEL_GUARDED_BY(mu_){};
  double lastPercentage_ TARSEL_GUARDED_BY(mu_) = 0;
  std::thread preparing_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
