#pragma once
// LocalDatabaseUpdateQueue: the file (daemon catalog code 82, key
// "BGFilePath") through which finished backups and deletions ask for the
// account's local file database to be brought up to date. A property-list
// dictionary:
//   "Users": the accounts waiting, each once;
//   <account>: {"OpCode": "bckp" or "dscn", "backupset": [paths]} for those
//              two operation codes.
// The local-database poll reads and empties it. An account already queued
// keeps its first entry until then.
//
// Written atomically, mode 0644. Every writer in the daemon goes through add(),
// which holds one process-wide lock around read-modify-write.

#include <optional>
#include <string>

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
};

}  // namespace tarsel
