#pragma once
// What the engines controller asks of the manager of its operation, and what
// the engines it creates copy from it. The manager is also the engines'
// report receiver (TarselEngineOperationManagerProtocol).
//
// The operations with a default are those only some managers have; the
// default is what the controller does when the manager lacks one.
//
// Threads: called from the controller's serial queue, from engine threads
// (retry accounting) and, during a fallback relaunch, from the engine that
// triggered it. The manager serialises under its own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/operations/engine/TarselEngineOperationManagerProtocol.h"
#include "foundation/process/ChildCredentials.h"

namespace tarsel {

class TarselUserData;

class TarselEngineControllerOperationManagerProtocol : public TarselEngineOperationManagerProtocol {
 public:
  // False once the operation has been cancelled or terminated.
  virtual bool shouldContinueEngineProcessing() = 0;
  // True once every input list has been written, or the operation has been
  // cancelled or terminated.
  virtual bool shouldCompleteEngineProcessing() = 0;
  // Every engine of the operation has ended.
  virtual void enginesControllerDidCompleteAllEnginesProcessing() = 0;
  // An engine ran out of retries, or the operation's retries together did:
  // record the connection failure and terminate the operation.
  virtual void stopBackupAsEngineExceededRetryLimit() = 0;
  // Whether the checksum files of the encryption key and of the user agree
  // (local operations keep "--def-local=" only then).
  virtual bool validateCheckSumsFiles() = 0;

  // Values the engines copy.
  virtual bool notifySpecialFailureState() const = 0;
  virtual bool shouldSlowDownProgress() const = 0;
  // The account record of the operation (shared with the manager; the
  // secure-tunnel fallback turns its isSSL off).
  virtual std::shared_ptr<TarselUserData> userObject() const = 0;
  virtual std::string profile() const = 0;
  // The account's type as the user registry records it (the engines' options
  // and the link flow follow it).
  virtual std::int32_t accountType() const = 0;
  // Writes the backup records waiting for the server database of the user
  // and profile (its updater), once every engine of a backup has ended.
  virtual void completeServerDatabaseUpdates() = 0;
  // The ids the operation's engines run with: the profile user's for a user's
  // profile, none (the daemon's) for root's own.
  virtual std::optional<ChildCredentials> engineCredentials() const { return std::nullopt; }

  // --- only some managers ---
  // Database-fetch manager: an engine ended while lists are still being written.
  virtual void resetParserOutputReceived() {}
  virtual bool hasPendingLinkFailedFilesOperation() { return false; }
  virtual void completePendingLinkFailedFilesBackupOperation() {}
  virtual bool hasPendingFailedFilesOperation() { return false; }
  virtual void completePendingFailedFilesBackupOperations() {}
  virtual bool shouldStartLinkFileGeneration() { return false; }
  virtual void startLinkFileGeneration() {}
  // Restore manager: "<user in lower case>@<storage server>::home".
  virtual std::string getUserAtServerArgument() { return {}; }
  // Rsync-protocol backup manager and restore manager: stores the account's
  // tunnel setting and ends the tunnel process it started, by the process id
  // it holds (never by looking processes up by name).
  virtual void disableSSLAndKillSSLExe() {}
  // Wi-Fi disk backup: the manager that receives the small-file engines'
  // reports (null when there is none) and its temporary folder.
  virtual TarselEngineOperationManagerProtocol* webdavTransferManager() { return nullptr; }
  virtual std::string webdavTransferTemporaryFolder() { return {}; }
};

}  // namespace tarsel
