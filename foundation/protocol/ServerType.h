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

// Who builds the request. The requesters do not agree on an rsync-protocol
// account (account type 3): only the scheduler's start runs it as one; the
// scheduler's stop names it a storage-service account, and remote management
// and continuous protection, which know no rsync flow, name every account
// that is not a plain storage-service one de-duplicating.
enum class ServerTypeRequester : std::uint8_t {
  ScheduledStart,
  ScheduledStop,
  RemoteManagement,
  ContinuousProtection,
};

// The server type a requester puts into its request for an account of the
// given type (`typeOfUser`: 0 storage service, 1 and 2 de-duplicating, 3 rsync
// protocol). Any other account type counts as a storage-service account.
constexpr ServerType serverTypeForAccount(std::int32_t accountType, ServerTypeRequester requester) {
  if (accountType == 1 || accountType == 2) return DedupServerType;
  if (accountType != 3) return StorageServiceServerType;
  switch (requester) {
    case ServerTypeRequester::ScheduledStart:
      return RsyncServerType;
    case ServerTypeRequester::ScheduledStop:
      return StorageServiceServerType;
    case ServerTypeRequester::RemoteManagement:
    case ServerTypeRequester::ContinuousProtection:
      return DedupServerType;
  }
  return StorageServiceServerType;
}

// The server type of an account record made from the login details: an
// rsync-protocol account exactly when "isVexlo" is there and false.
constexpr ServerType serverTypeForLoginDetails(std::optional<bool> isVexlo) {
  return isVexlo.has_value() && !*isVexlo ? RsyncServerType : StorageServiceServerType;
}

}  // namespace tarsel
