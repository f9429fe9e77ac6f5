#pragma once
// LocalDatabaseUpdateQueue: the file (daemon catalog code 82, key
// "BGFilePath") through which finished backups and deletions ask for the
// account's local file database to be brought up to date. A property-list
// dictionary:
//   "Users": the accounts waiting, each once;
//   <account>: {"OpCode": "bckp" or "dscn", "backupset": [paths]} for those
//              two operation codes.
// The local-database poll reads it and its update worker takes the account out
// (removeUser) near its end. An account already queued keeps its first entry
// until then; removal leaves the account's entry, which later automatic syncs
// still read.
//
// Written atomically, mode 0644 (never writable by others). Every writer in
// the daemon goes through add() or removeUser(), which hold one process-wide
// lock around read-modify-write.

#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class LocalDatabaseUpdateQueue {
 public:
  // Queues `user` with `opCode`. `backupSet`: the paths to record; when none
  // is given they are read from the plist at `backupSetFile` (the account's
  // backup set), an empty list when that cannot be read.
  static Status add(const std::string& queuePath, const std::string& opCode,
                    const std::optional<Value>& backupSet, const std::string& user,
                    const std::string& backupSetFile);
  // Takes every occurrence of `user` out of "Users" and writes the file
  // (creating it when missing).
  static Status removeUser(const std::string& queuePath, const std::string& user);
  // The accounts waiting, in order (empty when the file or key is missing).
  static std::vector<std::string> users(const std::string& queuePath);
  // The account's entry ({"OpCode", "backupset"}), nullopt when none.
  static std::optional<Value> entryFor(const std::string& queuePath, const std::string& user);
};

}  // namespace tarsel
