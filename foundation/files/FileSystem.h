#pragma once
// FileSystem: the file operations the atomic writer of state files needs
// (AtomicFile.h: make a temporary file, write it, give it its owner and mode,
// flush it, rename it over the target, remove it on failure). RealFileSystem
// makes the system calls; FileSystemWrapper (FileSystemWrapper.h) passes them
// through to another FileSystem and fails the ones a test names, so a full
// disk or a failed rename can be shown to leave the old file whole.
//
// Every operation returns its failure with the errno of the call that failed
// and a context naming the file; nothing throws. Implementations are
// stateless or guard their own state: any thread may call.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/runtime/Status.h"

namespace tarsel {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Makes and opens (write only, close-on-exec) a new file from `pathTemplate`,
  // whose last six characters are "XXXXXX" and are replaced in place by the
  // unique name. Answers the descriptor; the caller closes it with close().
  virtual Result<int> createTemporary(std::string& pathTemplate) = 0;
  // Writes all of `bytes` (a short write goes on until done or failed).
  virtual Status writeAll(int fd, std::string_view bytes) = 0;
  virtual Status setOwner(int fd, uid_t owner, gid_t group) = 0;
  virtual Status setMode(int fd, mode_t mode) = 0;
  // Flushes the file's data to the disk.
  virtual Status sync(int fd) = 0;
  // Closes the descriptor (it is closed even when this fails).
  virtual Status close(int fd) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status remove(const std::string& path) = 0;
  // Flushes a folder's entries (a rename made in it); best effort.
  virtual void syncFolder(const std::string& folder) = 0;
};

class RealFileSystem final : public FileSystem {
 public:
  Result<int> createTemporary(std::string& pathTemplate) override;
  Status writeAll(int fd, std::string_view bytes) override;
  Status setOwner(int fd, uid_t owner, gid_t group) override;
  Status setMode(int fd, mode_t mode) override;
  Status sync(int fd) override;
  Status close(int fd) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  void syncFolder(const std::string& folder) override;
};

// The process's RealFileSystem (it holds no state), for writers whose callers
// give no FileSystem of their own. Never destroyed.
FileSystem& realFileSystem();

}  // namespace tarsel
