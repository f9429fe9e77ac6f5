#pragma once
// RemoteBackupStart: a backup the dashboard starts by naming one of the
// profile's two sets ("Default BackupSet_<profile>" for the online set,
// "LocalBackupSet_<profile>" for the local one), in both flows, and the
// request the operation pipeline takes for a dashboard action, built typed.
//
// Pure functions; any thread.

#include <optional>
#include <string>

#include "foundation/protocol/OperationStartRequest.h"

namespace tarsel::remote {

struct RemoteBackupStart {
  bool local = false;              // the local set, else the online set
  OperationStartRequest details;   // its operation, detailed and start types
};

// The start for `setName`; none for a name of no set of `profile`.
std::optional<RemoteBackupStart> remoteBackupStartForSet(const std::string& setName, const std::string& profile);

// The details with the action, the channel's account and profile (whatever
// the details name) and their operation data marked as a remote action.
OperationStartRequest remoteOperationRequest(OperationAction action, OperationStartRequest details,
                                             const std::string& user, const std::string& profile);

}  // namespace tarsel::remote
