/*
 * Stands between a writer and another FileSystem to record calls and make chosen ones fail. Each
 * operation that has an Op first goes through enter, which logs it and answers the errno set by
 * fail, or 0 to pass the call on. The lock covers only the fault list and the call list, not the
 * inner operation.
 */
#include "foundation/files/FileSystemWrapper.h"


namespace tarsel {

namespace {

Status injected(FileSystemWrapper::Op op, int error, const std::string& about) {
  return Status::error(std::string(FileSystemWrapper::name(op)) + (about.empty() ? "" : " " + about), error);
}

}  // namespace

// These texts serve both as entries in the call list and as the start of injected error contexts,
// so changing one changes both.
const char* FileSystemWrapper::name(Op op) {
  switch (op) {
    case Op::CreateTemporary: return "create temporary file";
    case Op::Write: return "write";
    case Op::SetOwner: return "chown";
    case Op::SetMode: return "chmod";
    case Op::Sync: return "fsync";
    case Op::Close: return "close";
    case Op::Rename: return "rename";
    case Op::Remove: return "remove";
  }
  return "?";
}

// Keeps at most one entry per operation: ENOSPC and then EIO for Write leaves only EIO. An error
// of 0 lets the operation pass, since enter's callers read 0 as no fault.
void FileSystemWrapper::fail(Op op, int error) {
  MutexLock lock(mu_);
  for (auto& fault : faults_) {
    if (fault.first == op) {
      fault.second = error;
      return;
    }
  }
  faults_.emplace_back(op, error);
}

void FileSystemWrapper::clearFaults() {
  MutexLock lock(mu_);
  faults_.clear();
}

std::vector<std::string> FileSystemWrapper::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

int FileSystemWrapper::enter(Op op) {
  MutexLock lock(mu_);
  // Logged before the faults are searched, so calls that are made to fail appear in the list too.
  calls_.emplace_back(name(op));
  for (const auto& fault : faults_)
    if (fault.first == op) return fault.second;
  return 0;
}

Result<int> FileSystemWrapper::createTemporary(std::string& pathTemplate) {
  if (int e = enter(Op::CreateTemporary)) return injected(Op::CreateTemporary, e, pathTemplate);
  return inner_.createTemporary(pathTemplate);
}

Status FileSystemWrapper::writeAll(int fd, std::string_view bytes) {
  if (int e = enter(Op::Write)) {
    // The disk took part of the bytes before it refused the rest.
    (void)inner_.writeAll(fd, bytes.substr(0, bytes.size() / 2));
    return injected(Op::Write, e, "");
  }
  return inner_.writeAll(fd, bytes);
}

Status FileSystemWrapper::setOwner(int fd, uid_t owner, gid_t group) {
  if (int e = enter(Op::SetOwner)) return injected(Op::SetOwner, e, "");
  return inner_.setOwner(fd, owner, group);
}

Status FileSystemWrapper::setMode(int fd, mode_t mode) {
  if (int e = enter(Op::SetMode)) return injected(Op::SetMode, e, "");
  return inner_.setMode(fd, mode);
}

Status FileSystemWrapper::sync(int fd) {
  if (int e = enter(Op::Sync)) return injected(Op::Sync, e, "");
  return inner_.sync(fd);
}

Status FileSystemWrapper::close(int fd) {
  const int e = enter(Op::Close);
  Status closed = inner_.close(fd);  // the descriptor goes whatever the answer
  if (e) return injected(Op::Close, e, "");
  return closed;
}

Status FileSystemWrapper::rename(const std::string& from, const std::string& to) {
  if (int e = enter(Op::Rename)) return injected(Op::Rename, e, "to " + to);
  return inner_.rename(from, to);
}

Status FileSystemWrapper::remove(const std::string& path) {
  // The inner remove is not reached on a fault, so the file stays on disk.
  if (int e = enter(Op::Remove)) return injected(Op::Remove, e, path);
  return inner_.remove(path);
}

void FileSystemWrapper::syncFolder(const std::string& folder) {
  {
    // Has no Op and so cannot be made to fail; it is only logged, and the lock is released before
    // the inner call.
    MutexLock lock(mu_);
    calls_.emplace_back("sync folder");
  }
  inner_.syncFolder(folder);
}

}  // namespace tarsel
