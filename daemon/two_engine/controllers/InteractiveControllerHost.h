#pragma once
// InteractiveControllerHost: what the interactive operation controllers use
// of the daemon core that made them: the account record, the account type,
// the "Progress" messages to the requesting clients, the per-account objects
// of the user registry, the local-database update queue and the end of the
// operation. DaemonControllerHost carries it out over the daemon controller;
// tests use a recording fake.
//
// Threads: any thread (the controllers call it from the manager's queue and
// from their own release queue).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class AccountRecord;
class ClientUser;
class TarselThumbnailManaging;

class InteractiveControllerHost {
 public:
  virtual ~InteractiveControllerHost() = default;
  // Fills `target` from the login details of account `user` in `profile`;
  // an unreadable file leaves it unchanged.
  virtual void buildUserObject(const std::string& user, const std::string& profile, AccountRecord& target) = 0;
  // 1 and 2 de-duplicate, 0 storage service, 3 rsync protocol.
  virtual std::int32_t typeOfUser(const std::string& user) = 0;
  // A "Progress" message (tag 100): with a profile only to that profile's
  // client (when it is signed in to `account`), else to the client of every
  // profile signed in to `account`.
  virtual void sendProgress(const Value& message, const std::optional<std::string>& profile,
                            const std::string& account) = 0;
  // The account's thumbnail manager; null: no thumbnails.
  virtual std::shared_ptr<TarselThumbnailManaging> thumbnailManager(const ClientUser& user) = 0;
  // The checksum records of the profile's backup database are deleted
  // ("Online" or "Local"); nothing when there is no database.
  virtual void deleteChecksumRecords(const std::string& user, const std::string& profile,
                                     const std::string& backupType) = 0;
  // Queues the update of the local file database ("bckp").
  virtual void notifyDaemonWithOpCode(const std::string& opCode, const Value& backupSet, const std::string& user,
                                      const std::string& profile) = 0;
  // A Stop of the running local backup said its destination disk was
  // ejected; the end that reads it clears it. None kept: never ejected.
  virtual bool diskEjectedDuringBackup() { return false; }
  virtual void setDiskEjectedDuringBackup(bool ejected) { (void)ejected; }
  // The operation has ended: its job leaves the current-jobs file and the
  // registry. The controller may be freed during this call.
  virtual void OperationFinishedForUser(const std::string& user, const std::string& operation,
                                        const std::string& profile) = 0;
};

}  // namespace tarsel
