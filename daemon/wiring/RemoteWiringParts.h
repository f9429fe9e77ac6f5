#pragma once
// The parts of the remote layer's wiring (RemoteWiring.cpp, RemoteConsoleWiring.cpp,
// RemotePropagationWiring.cpp, SettingsStoreWiring.cpp); each fills what it
// names of the layer's services.

#include <functional>
#include <memory>

#include "daemon/remote/propagation/AccountPropagation.h"
#include "daemon/remote/console_requests/RemoteInstall.h"
#include "daemon/wiring/RemoteWiring.h"

namespace tarsel {

// The monitor's process of `user` runs.
bool monitorRunningFor(const DaemonPlatform& platform, const std::string& user);

// Every install of remote management (a propagated one, an administrator's)
// goes through the one remote install: the console user's running monitor is
// told, else its marker is left and the monitor started for that user.
std::function<remote::RemoteInstall::Services()> remoteInstallServices(const DaemonRoot& root, RemoteLayer& layer);

// A dashboard's console requests of one profile, and the web-socket flow's
// parser of one profile's notification socket.
void wireConsoleRequests(const DaemonRoot& root, RemoteLayer& layer, remote::RemoteAccess::Services& remote);
void wireWebSocketParsers(const DaemonRoot& root, RemoteLayer& layer, remote::RemoteAccess::Services& remote);

// Settings propagation and the pulls of what was propagated while the
// computer was offline; answers the administrators' change applier.
std::shared_ptr<remote::AdministratorChangeApplier> wirePropagation(const DaemonRoot& root, RemoteLayer& layer,
                                                                    remote::RemoteAccess::Services& remote);

// The settings store and the monitor launcher.
void wireSettingsStore(const DaemonRoot& root, RemoteLayer& layer, const DatabaseLayer& databases,
                       const EnumerationLayer& enumeration, const OperationsLayer& operations);

}  // namespace tarsel
