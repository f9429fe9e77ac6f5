#pragma once
// FileSystemWrapper: a FileSystem that passes every operation through to
// another one (the real one, as a rule) and fails those a test has named,
// with the errno it gave. A failed write first writes half of its bytes for
// real, the way a disk that fills up part-way leaves a file; a failed close
// still closes. It also keeps the list of the operations asked of it, so a
// test can see what a writer did after a failure.
//
// The faults and the list are guarded by one lock: any thread may call.

#include <string>
#include <vector>

#include "foundation/files/FileSystem.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class FileSystemWrapper final : public FileSystem {
 public:
  enum class Op { CreateTemporary, Write, SetOwner, SetMode, Sync, Close, Rename, Remove };

  // `inner` must outlive the wrapper.
  explicit FileSystemWrapper(FileSystem& inner) : inner_(inner) {}

  // From now on every `op` fails with `error` (ENOSPC, EIO, EXDEV, ...).
  void fail(Op op, int error);
  // Every operation passes through again.
  void clearFaults();
  // The operations asked so far, in order ("rename", "remove", ...).
  std::vector<std::string> calls() const;

  Result<int> createTemporary(std::string& pathTemplate) override;
  Status writeAll(int fd, std::string_view bytes) override;
  Status setOwner(int fd, uid_t owner, gid_t group) override;
  Status setMode(int fd, mode_t mode) override;
  Status sync(int fd) override;
  Status close(int fd) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  void syncFolder(const std::string& folder) override;

  static const char* name(Op op);

 private:
  // Records the call; the errno to fail it with, or 0.
  int enter(Op op);

  FileSystem& inner_;
  mutable Mutex mu_;
  std::vector<std::pair<Op, int>> faults_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> calls_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
