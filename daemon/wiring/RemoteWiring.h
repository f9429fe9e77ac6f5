#pragma once
// The remote layer's wiring: the profiles' remote clients (remote access),
// their console requests and web-socket parsers, the propagation of settings
// and its pulls, the adoptions and removals of this computer, and the
// settings store with the monitor launcher (made after remote access: the
// console's requests apply through the store, asked at each request).

#include <memory>

#include "daemon/core/services/ControllerRequestServices.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/operations/TarselCoreOperations.h"
#include "daemon/remote/propagation/AccountPropagation.h"
#include "daemon/remote/settings/DaemonSettingsStore.h"
#include "daemon/remote/MakerWebServices.h"
#include "daemon/remote/MonitorLauncher.h"
#include "daemon/remote/console_requests/NicknameUpdate.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/propagation/PropagationStampStore.h"
#include "daemon/remote/RemoteAccess.h"
#include "daemon/remote/console_requests/RemoteErrorReport.h"
#include "daemon/remote/websocket/WebSocketPropagation.h"
#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "daemon/wiring/DaemonRoot.h"
#include "foundation/runtime/OperationQueue.h"

namespace tarsel {

struct DatabaseLayer;
struct EnumerationLayer;
struct OperationsLayer;
struct ScheduleLogsLayer;

// What the remote layer's parts share; the parts' functions hold it by
// pointer, so it stays where it is made for the daemon's run.
struct RemoteLayer {
  RemoteLayer() = default;
  RemoteLayer(const RemoteLayer&) = delete;
  RemoteLayer& operator=(const RemoteLayer&) = delete;

  std::shared_ptr<remote::RemoteAccess> access;
  // The remote layer, once made (the handlers and parsers made before it
  // hold it weakly and outlive nothing of it).
  const std::shared_ptr<std::weak_ptr<remote::RemoteAccess>> accessOnceMade =
      std::make_shared<std::weak_ptr<remote::RemoteAccess>>();
  // The core's service requests, made after the remote layer: the web-socket
  // parser and the adoptions reach their adoption stop through this once
  // they exist (bound by the core's wiring).
  const std::shared_ptr<std::weak_ptr<ServiceRequestsService>> adoptionStop =
      std::make_shared<std::weak_ptr<ServiceRequestsService>>();
  // The settings store and the monitor launcher (made after remote access).
  std::shared_ptr<remote::persistentStorageReadWrite> settingsStore;
  std::shared_ptr<remote::MonitorLauncher> monitorLauncher;

  std::shared_ptr<MonitorMessageService> monitors;
  std::shared_ptr<const ProxySettingsService> proxy;
  std::shared_ptr<const ProxyCheckService> proxyCheck;
  std::shared_ptr<const OperationMachineService> consoleMachine;
  std::shared_ptr<remote::MakerWebServices> consoleWeb;
  std::shared_ptr<remote::RemoteErrorReport> consoleErrorReport;
  std::shared_ptr<remote::PropagationStampStore> propagationIds;
  std::shared_ptr<remote::PropagationStampStore> websockTimes;
  std::shared_ptr<remote::PropagationStampStore> adminPropagationIds;
  std::shared_ptr<remote::AccountPropagation> accountPropagation;
  std::shared_ptr<remote::WebSocketPropagation> websocketPropagation;
  // The store's pushes run one after another on their own queue, so a
  // complete copy reaches the server in order.
  OperationQueue storePushes{"settingsStorePushes"};
  // A de-duplicating account's new computer name reaches its storage server
  // through the engine, one update at a time in the background.
  OperationQueue nicknameUpdates{"nicknameUpdates"};
  std::unique_ptr<const remote::NicknameUpdate> nickname;
};

std::unique_ptr<RemoteLayer> wireRemote(const DaemonRoot& root, const DatabaseLayer& databases,
                                        const EnumerationLayer& enumeration, const ScheduleLogsLayer& schedule,
                                        const OperationsLayer& operations);

}  // namespace tarsel
