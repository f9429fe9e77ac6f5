#pragma once
// FileSystemEvents: changes below a set of watched folders, as the kernel
// reports them. Two Linux implementations (platform/events): fanotify, which
// needs root, watches whole file systems and names the process behind each
// change; inotify, the fallback, watches each folder of the trees and knows
// no process.
//
// Codes (the event numbers the watcher understands):
//   0 created, 1 deleted, 2 attributes changed, 3 renamed, 4 written and
//   closed, 7 folder created, 999 the kernel dropped events.
// A rename carries the old path in path1 and the new one in path2; either is
// empty when the kernel could not tell it (inotify: a move whose other side
// lies outside the watched folders).
//
// Threads: run() blocks its caller, reading and handing each block of events
// to the handler on that thread, until stop(), which any thread may call and
// which makes run() return at once (also when it comes before run()).
// setFolders may be called at any time from any thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/runtime/Status.h"

namespace tarsel {

struct FileSystemEvent {
  static constexpr std::int32_t kCreated = 0;
  static constexpr std::int32_t kDeleted = 1;
  static constexpr std::int32_t kAttributes = 2;
  static constexpr std::int32_t kRenamed = 3;
  static constexpr std::int32_t kModified = 4;
  static constexpr std::int32_t kFolderCreated = 7;
  static constexpr std::int32_t kOverflow = 999;

  std::int32_t type = 0;
  std::string path1;
  std::string path2;
  pid_t pid = 0;  // the process that made the change; 0 when not known

  bool operator==(const FileSystemEvent&) const = default;
};

class FileSystemEvents {
 public:
  using Handler = std::function<void(const std::vector<FileSystemEvent>& block)>;
  virtual ~FileSystemEvents() = default;

  // Replaces the watched folders (each with everything below it). Fails when
  // none of them can be watched.
  [[nodiscard]] virtual Status setFolders(const std::vector<std::string>& folders) = 0;
  // Reads until stop(). An error when reading cannot start (the watcher is
  // then stopped) or when a read fails for good (traced by the caller).
  [[nodiscard]] virtual Status run(const Handler& handler) = 0;
  virtual void stop() = 0;
  // Whether events carry the process that caused them.
  virtual bool reportsProcesses() const = 0;
};

}  // namespace tarsel
