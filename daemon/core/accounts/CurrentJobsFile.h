#pragma once
// CurrentJobsFile: the current-jobs record, a property-list dictionary at key
// "CurrentJobs" keyed by account name. The daemon core keeps the interactive
// jobs of each account in it (job type -> Mac profile name); the core
// operation pipeline keeps its own jobs under the same account keys, through
// update() so that both hold the same lock (`jLock`).
//
// The file is written atomically, mode 0644 (only the daemon writes it). At
// every start of the daemon, what a previous run left in it belongs to
// operations that died with that run: takeLeftovers() hands it over and
// removes the file.
//
// Thread safety: every member takes the lock; any thread may call.

#include <functional>
#include <mutex>
#include <string>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class CurrentJobsFile {
 public:
  explicit CurrentJobsFile(std::string path);

  const std::string& path() const { return path_; }

  // Adds job type -> profile under the account.
  Status writeDaemonJob(const std::string& user, const std::string& jobType, const std::string& profile);
  // Removes the job type from the account; the account goes when it has no job left.
  Status removeJob(const std::string& user, const std::string& jobType);
  // The record as it is now (an empty dictionary when missing or unreadable).
  Value read() const;
  // Runs `change` on the record under the lock and writes the result back.
  Status update(const std::function<void(Value& record)>& change);
  // Start-up: the record a previous run left (empty when none), after which
  // the file is gone whatever it held.
  Value takeLeftovers();

  // The lock that guards the file (`jLock`).
  Mutex& jLock() { return mu_; }

 private:
  Value readLocked() const;
  Status writeLocked(const Value& record);

  const std::string path_;
  mutable Mutex mu_;
};

}  // namespace tarsel
