#pragma once
// DayFileAccess: the file operations that the writers of the operation logs'
// day files need (DayRecordFile). The daemon's implementation acts with the
// profile user's rights inside the user's home (ProfileFiles); the monitor,
// which already runs as that user, uses OwnRightsDayFiles.
//
// Implementations never follow a link at the last component of a file they
// read, and write through a temporary file and a rename (0600: a day file
// names the user's files, and only the user's own programs read it).
// Thread-compatible; the FileLock serialises writers across processes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/files/FileLock.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class DayFileAccess {
 public:
  virtual ~DayFileAccess() = default;
  virtual bool exists(const std::string& path) const = 0;
  // The whole regular file (nullopt: missing, a link, unreadable, over maxBytes).
  virtual std::optional<std::string> read(const std::string& path, std::size_t maxBytes = 512u << 20) const = 0;
  virtual Status writeAtomically(const std::string& path, std::string_view bytes) const = 0;
  // Takes the file's FileLock (its sibling "<path>.lock").
  virtual Result<FileLock> lock(const std::string& path) const = 0;
  virtual Status rename(const std::string& from, const std::string& to) const = 0;
  // Removes a file (not a folder); a missing file is not an error.
  virtual Status removeFile(const std::string& path) const = 0;
};

// The calling process's own rights.
class OwnRightsDayFiles : public DayFileAccess {
 public:
  bool exists(const std::string& path) const override;
  std::optional<std::string> read(const std::string& path, std::size_t maxBytes = 512u << 20) const override;
  Status writeAtomically(const std::string& path, std::string_view bytes) const override;
  Result<FileLock> lock(const std::string& path) const override;
  Status rename(const std::string& from, const std::string& to) const override;
  Status removeFile(const std::string& path) const override;
};

}  // namespace tarsel
