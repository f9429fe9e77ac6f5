#pragma once
// ScheduleFile: the machine's one schedule file (key "SchedulerSettingsFile"),
// a keyed archive of TarselScheduleItem under "Schedules". The daemon and the
// monitor of every logged-in user rewrite it, so it lives in the shared
// folder (root and the monitors' group "tarsel" may write there: 2770) with
// mode 0660, and every read-modify-write holds the file's FileLock
// ("<file>.lock") from the read to the atomic rename.
//
// The file is input that any monitor user can write: it is read without
// following a link, only as a regular file, with a size cap. An element that
// is not a schedule item is left out (traced by the caller through the
// failure text). A file that exists but cannot be read or decoded is never
// replaced: update() then changes nothing and fails.
//
// Stateless apart from the path; any thread. Two ScheduleFile objects on one
// path exclude each other through the lock.

#include <sys/types.h>

#include <functional>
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
  static constexpr mode_t kFileMode = 0660;
  static constexpr mode_t kSharedFolderMode = 02770;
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

  // Makes the shared folder when it is missing: mode 2770, group "tarsel" of
  // the system's group file when that group exists. An existing folder is
  // left as it is.
  static Status ensureSharedFolder(const std::string& folder);

 private:
  Status writeLocked(const std::vector<TarselScheduleItem>& items) const;
  Result<FileLock> takeLock() const;
  std::string path_;
  FileSystem* fs_;
  Clock* lockClock_ = nullptr;
  Clock::Duration lockTimeout_{};
};

}  // namespace tarsel
