#pragma once
// ScheduleFile: one user's schedule file (key "SchedulerSettingsFile", in the
// user's state folder), a keyed archive of TarselScheduleItem under
// "Schedules". The user's monitor and the daemon rewrite it; every
// read-modify-write holds the file's FileLock ("<file>.lock", in the same
// private folder) from the read to the atomic rename. The file is the user's
// own, mode 0600.
//
// The file is input its user can write: it is read without following a link,
// only as a regular file, with a size cap and an item cap. An element that is
// not a schedule item (or holds a time out of range) is left out (traced by
// the caller through the failure text). A file that exists but cannot be read
// or decoded is never replaced: update() then changes nothing and fails.
//
// Stateless apart from the path and its settings; any thread. Two ScheduleFile
// objects on one path exclude each other through the lock.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "foundation/files/FileLock.h"
#include "foundation/files/FileSystem.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"
#include "foundation/schedule/TarselScheduleItem.h"

namespace tarsel {

class ScheduleFile {
 public:
  static constexpr mode_t kFileMode = 0600;
  static constexpr std::size_t kMaxBytes = 16u << 20;

  // `fs` (the process's RealFileSystem when none) carries the writes and must
  // outlive the object.
  explicit ScheduleFile(std::string path, FileSystem* fs = nullptr)
      : path_(std::move(path)), fs_(fs ? fs : &realFileSystem()) {}
  const std::string& path() const { return path_; }
  // Writers that must not hang (a window) wait at most `timeout` of `clock`
  // for the lock, then fail with ETIMEDOUT; by default they wait as long as
  // it takes.
  void setLockWait(Clock& clock, Clock::Duration timeout) {
    lockClock_ = &clock;
    lockTimeout_ = timeout;
  }

  // The daemon, which never waits on a lock a user can hold: the lock is
  // tried once and a held lock fails the write with EWOULDBLOCK.
  void setNoLockWait() { noLockWait_ = true; }
  // Root writing a user's file: the file is given to uid:gid before it takes
  // its name, and the folder is reached without following links.
  void setOwner(uid_t uid, gid_t gid) { owner_ = std::pair{uid, gid}; }
  // A file larger than `maxBytes` or with more than `maxItems` elements is
  // refused whole (read fails, update changes nothing).
  void setCaps(std::size_t maxBytes, std::size_t maxItems) {
    maxBytes_ = maxBytes;
    maxItems_ = maxItems;
  }

  // The items; an empty list when the file does not exist. Fails when it
  // exists and cannot be read or is not a schedule archive. `notes` gets a
  // line per element that was left out.
  Result<std::vector<TarselScheduleItem>> read(std::vector<std::string>* notes = nullptr) const;
  // Under the lock: reads the items (none when the file is missing), lets
  // `change` edit them, and writes them back when it returns true. Fails
  // without writing when the file cannot be read, the lock cannot be taken or
  // the write fails.
  Status update(const std::function<bool(std::vector<TarselScheduleItem>&)>& change,
                std::vector<std::string>* notes = nullptr) const;
  // Writes the items as they are (under the lock), replacing the file.
  Status write(const std::vector<TarselScheduleItem>& items) const;
  // The same for a caller that already holds the file's lock (lockFile()).
  Status writeHoldingLock(const std::vector<TarselScheduleItem>& items) const { return writeLocked(items); }
  // The file's lock, taken as the settings above say.
  Result<FileLock> lockFile() const { return takeLock(); }

 private:
  Status writeLocked(const std::vector<TarselScheduleItem>& items) const;
  Result<FileLock> takeLock() const;
  std::string path_;
  FileSystem* fs_;
  Clock* lockClock_ = nullptr;
  Clock::Duration lockTimeout_{};
  bool noLockWait_ = false;
  std::optional<std::pair<uid_t, gid_t>> owner_;
  std::size_t maxBytes_ = kMaxBytes;
  std::size_t maxItems_ = static_cast<std::size_t>(-1);
};

}  // namespace tarsel
