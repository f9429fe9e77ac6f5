#pragma once
// MultipleComputerState: the machine-wide multiple-computer state file
// ("MultiplePCStateFilePath"): per account, whether this computer backs up
// into a folder of its own on the server ("EnableMultipleMacBackupKey") and
// that folder's name. Only the daemon writes it (root's, 0644); several of its
// layers read and change it.
//
// Every change is one read-modify-write under the file's FileLock. The lock
// file sits beside a file every user can read, and flock needs only a file
// open for reading: any user can hold the lock as long as he likes. So the
// lock is never waited on without bound: it is tried (never a blocking wait)
// every kLockPoll of the given clock for at most kLockWait, and then the
// change is given up with ETIMEDOUT (the caller traces it and goes on).
//
// Reading refuses a link, something other than a regular file and a file
// over kMaxBytes; such a file reads as nothing.
//
// Stateless; any thread. The clock is the caller's (virtual in tests).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "foundation/files/FileLock.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class MultipleComputerState {
 public:
  static constexpr std::size_t kMaxBytes = 1u << 20;
  static constexpr auto kLockWait = std::chrono::seconds(5);
  static constexpr auto kLockPoll = std::chrono::milliseconds(100);

  // The file's path under the system root.
  static std::string path();

  // The file's lock, tried every kLockPoll for at most kLockWait of `clock`.
  static Result<FileLock> lock(const std::string& path, Clock& clock, FileLock::Mode mode = FileLock::Mode::Exclusive);

  // The dictionary (read under no lock: writers replace the file whole);
  // nothing when missing, a link, too large or no dictionary.
  static std::optional<Value> read(const std::string& path);

  // Under the lock: reads the dictionary (an empty one when missing), lets
  // `change` edit it and writes it back atomically (0644) when `change`
  // returns true. Fails with ETIMEDOUT when the lock stays held, and when the
  // present file is there but unreadable (it is not replaced).
  static Status update(const std::string& path, Clock& clock, const std::function<bool(Value&)>& change);
};

}  // namespace tarsel
