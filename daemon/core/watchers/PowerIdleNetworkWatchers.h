#pragma once
// PowerIdleNetworkWatchers: the machine's condition for the daemon.
//
// - Sleep and wake (SleepEvents): posted on the daemon's notification centre,
//   on the main queue, as the workspace sleep and wake notifications; the
//   controller's observers call sleepEventHandler / wakeEventHandler, which
//   hand them to the core operation pipeline.
// - Idle (SystemIdleTimer, 60 s, on the main queue): while idle the file of
//   "SystemIdleStateFilePath" exists (empty) and mIsSystemInIdleState is set;
//   each change makes every running backup re-read its bandwidth setting.
// - Reachability (NetworkEvents): "NetworkReachability" with {"Rechability"}
//   on the main queue: NO at every unreachable change, YES once when the
//   network becomes reachable.
//
// Ownership: made before the controller, handed the controller by its
// constructor; the controller outlives it. Threads as above.

#include <atomic>
#include <memory>

#include "daemon/core/watchers/SystemIdleTimer.h"
#include "daemon/core/services/DaemonCoreWatchers.h"
#include "daemon/core/services/WatcherServices.h"
#include "foundation/platform_api/IdleTime.h"
#include "foundation/platform_api/NetworkEvents.h"
#include "foundation/platform_api/SleepEvents.h"

namespace tarsel {

class PowerIdleNetworkWatchers final : public PowerWatchService, public SystemIdleTimerDelegate {
 public:
  // Each member is optional: without a source its watch does not start;
  // without the operations, sleep, wake and idle changes reach no operation.
  struct Services {
    std::shared_ptr<SleepEvents> sleep;
    std::shared_ptr<const IdleTime> idle;
    std::shared_ptr<NetworkEvents> network;
    std::shared_ptr<OperationEventsService> operations;
  };

  explicit PowerIdleNetworkWatchers(Services services);
  ~PowerIdleNetworkWatchers() override;
  PowerIdleNetworkWatchers(const PowerIdleNetworkWatchers&) = delete;
  PowerIdleNetworkWatchers& operator=(const PowerIdleNetworkWatchers&) = delete;

  void setDaemonController(TarselDaemonController* controller) override;
  // Called on the main queue (start-up).
  void startIdleTimer(double intervalSeconds) override;
  void sleepEventHandler() override;
  void wakeEventHandler() override;
  void constructNWReachablityObject() override;
  void startSleepWakeWatch() override;

  void timerBeginsIdling(SystemIdleTimer& timer) override;
  void timerFinishedIdling(SystemIdleTimer& timer) override;

  // The reachability callback (main queue).
  void networkReachabilityCallback(bool reachable);
  bool mIsSystemInIdleState() const { return idle_.load(); }

 private:
  void bandwidthUpdate();

  const Services services_;
  TarselDaemonController* controller_ = nullptr;
  std::unique_ptr<SystemIdleTimer> mIdleTimer_;
  std::atomic<bool> idle_{false};
  bool reachable_ = false;  // main queue only
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tarsel
