#pragma once
// The server type of an operation (`serverType`): which kind of account the
// engine is run for. It chooses the engine executable, the manager (3 runs the
// rsync-protocol flow) and the engine's options, so every requester takes it
// from the two rules below and nowhere else. Header only; any thread.

#include <cstdint>
#include <optional>

namespace tarsel {

enum ServerType : std::int32_t {
  StorageServiceServerType = 0,  // storage-service account without de-duplication
  DedupServerType = 1,           // de-duplicating account
  RsyncServerType = 3,           // older rsync-protocol account
};

// Who builds the request. Whichever door starts an operation, the account
// runs as what it is: an rsync-protocol account (account type 3) takes the
// rsync manager and its command line from every one of them (continuous
// protection is never started for one). Only the scheduler's stop of a job
// the power state cuts off names it a storage-service account: a stop finds
// the running operation by its account and kind, and its server type chooses
// nothing.
enum class ServerTypeRequester : std::uint8_t {
  ScheduledStart,
  ScheduledStop,
  RemoteManagement,
  ContinuousProtection,
  LocalClient,  // a client's frame on the local socket: the daemon, not the client, says
};

// The server type a requester puts into its request for an account of the
// given type (`typeOfUser`: 0 storage service, 1 and 2 de-duplicating, 3 rsync
// protocol). Any other account type counts as a storage-service account.
constexpr ServerType serverTypeForAccount(std::int32_t accountType, ServerTypeRequester requester) {
  if (accountType == 1 || accountType == 2) return DedupServerType;
  if (accountType != 3) return StorageServiceServerType;
  switch (requester) {
    case ServerTypeRequester::ScheduledStop:
      return StorageServiceServerType;
    case ServerTypeRequester::ScheduledStart:
    case ServerTypeRequester::RemoteManagement:
    case ServerTypeRequester::ContinuousProtection:
    case ServerTypeRequester::LocalClient:
      return RsyncServerType;
  }
  return StorageServiceServerType;
}

// The server type of an account record made from the login details: an
// rsync-protocol account exactly when "isVexlo" is there and false.
constexpr ServerType serverTypeForLoginDetails(std::optional<bool> isVexlo) {
  return isVexlo.has_value() && !*isVexlo ? RsyncServerType : StorageServiceServerType;
}

}  // namespace tarsel
