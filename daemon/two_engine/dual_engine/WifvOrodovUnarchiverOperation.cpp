/*
 * Carries out one copy or one unpack on a queue thread and tells the delegate at most one final
 * result. Both paths look at the source with the daemon's own rights, do the device work inside a
 * block that holds the owner's rights, and leave that block before reporting. The copy path builds
 * on the helpers below, which open a folder first and then act on a name inside it. A cancel and a
 * final result compete for resultMu_, and whichever comes first decides who gives back the pending
 * work.
 */
#include "daemon/two_engine/dual_engine/WifvOrodovUnarchiverOperation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/ArchiveHelper.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;

// Takes the owner's rights for the life of the object (none: changes nothing).
class DeviceRights {
 public:
  explicit DeviceRights(const WifvOrodovUnarchiverOperation::Owner& owner) {
    // The group list holds the owner's group alone, so the step does not keep the daemon's other
    // groups.
    if (owner) rights_.emplace(owner->first, owner->second, std::vector<gid_t>{owner->second});
  }
  // True without an owner, since nothing had to change; false when rights were asked for but did
  // not take effect, in which case the callers write nothing.
  bool usable() const { return !rights_ || rights_->active(); }

 private:
  std::optional<ScopedUserRights> rights_;
};

bool copyBytes(int in, int out, std::string& error) {
  // The same descriptor serves up to three tries, and a failed one may leave the offset in the
  // middle of the file.
  if (::lseek(in, 0, SEEK_SET) != 0) {
    error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    const char* p = buffer;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      // write may take less than asked: if 40000 of 65536 bytes go out, the loop sends the
      // remaining 25536 from the moved pointer.
      const ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as a failure too; otherwise this loop could spin without
      // progress.
      if (w <= 0) {
        error = std::strerror(errno);
        return false;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

// One try: the target created (or replaced in place) in its folder, reached
// without a user's link; the bytes of `in` written to it.
bool copyOnce(int in, const std::string& target, std::string& error) {
  const fs::path t(target);
  UniqueFd folder(openWithoutLinks(t.parent_path().string(), O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) {
    error = t.parent_path().string() + ": " + std::strerror(errno);
    return false;
  }
  // O_NOFOLLOW makes the open fail when the target's own name is a link. O_TRUNC empties an
  // existing file at once, so a try that fails later leaves a partial target behind.
  UniqueFd out(::openat(folder.get(), t.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0644));
  if (!out.valid()) {
    error = target + ": " + std::strerror(errno);
    return false;
  }
  if (!copyBytes(in, out.get(), error)) return false;
  // Write errors can surface as late as this, and the delegate deletes the local zip after a
  // reported success, so the data is flushed before the copy counts as done.
  if (::fsync(out.get()) != 0) {
    error = target + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Makes the folders of `folder` that are missing, one at a time, each reached without a user's link.
bool makeFolders(const std::string& folder) {
  std::string path;
  // For "/a/b" the parts are "/", "a" and "b", and path grows as "/", "/a", "/a/b". The folder
  // must be absolute, as the first part sets the root.
  for (const auto& part : fs::path(folder)) {
    const std::string p = part.string();
    if (p == "/") {
      path = "/";
      continue;
    }
    const std::string parent = path;
    path = path == "/" ? "/" + p : path + "/" + p;
    struct stat st {};
    // lstat does not follow a link, so a link on the way is no folder here and ends the walk with
    // false.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    UniqueFd dir(openWithoutLinks(parent, O_RDONLY | O_DIRECTORY));
    // EEXIST is accepted because the folder may have appeared since the lstat.
    if (!dir.valid() || (::mkdirat(dir.get(), p.c_str(), 0755) != 0 && errno != EEXIST)) return false;
  }
  return true;
}

bool removeAt(const std::string& target) {
  const fs::path t(target);
  UniqueFd folder(openWithoutLinks(t.parent_path().string(), O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return false;
  // A target that is already gone counts as removed.
  if (::unlinkat(folder.get(), t.filename().c_str(), 0) == 0 || errno == ENOENT) return true;
  // A folder in the way: removed without following links.
  return static_cast<bool>(removeTreeWithoutLinks(target));
}

}  // namespace

WifvOrodovUnarchiverOperation::WifvOrodovUnarchiverOperation(std::string zipFilePath, std::string locationPath,
                                                             bool isTransfer, std::int64_t unArchiverCount,
                                                             VexloWifvOrodovArchiverProtocol* delegate, Owner owner)
    : Operation({}, isTransfer ? "wifi zip copy" : "wifi zip unpack"),
      zipFilePath_(std::move(zipFilePath)),
      locationPath_(std::move(locationPath)),
      isTransfer_(isTransfer),
      unArchiverCount_(unArchiverCount),
      delegate_(delegate),
      owner_(owner) {}

std::optional<std::string> WifvOrodovUnarchiverOperation::batchNumberOf(const std::string& zipPath) {
  const std::string name = fs::path(zipPath).filename().string();
  const std::string prefix = "zipFile_", suffix = ".zip";
  // Demands at least one character between prefix and suffix: "/w/zipFile_12.zip" gives "12",
  // while "zipFile_.zip" and "zipFile_1a.zip" give none.
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return digits;
}

std::string WifvOrodovUnarchiverOperation::lastTwoComponents(const std::string& path) {
  const fs::path p(path);
  // "/v/Dest/12/ab" gives "/12/ab"; the leading slash lets the delegate append it straight to its
  // temporary folder.
  return "/" + p.parent_path().filename().string() + "/" + p.filename().string();
}

bool WifvOrodovUnarchiverOperation::cancelBeforeResult() {
  MutexLock lock(resultMu_);
  // Once the result is claimed, the delegate's callback lowers the pending count itself, so the
  // caller must not do it as well.
  if (resultTold_) return false;
  cancel();
  return true;
}

bool WifvOrodovUnarchiverOperation::claimResult() {
  MutexLock lock(resultMu_);
  // Checked under the same lock as the cancel above, so a result is either withheld or told, and a
  // later cancelBeforeResult returns false.
  if (isCancelled()) return false;
  resultTold_ = true;
  return true;
}

void WifvOrodovUnarchiverOperation::main() {
  if (isCancelled()) return;
  if (isTransfer_) performTranfer();
  else performUnarchive();
}

void WifvOrodovUnarchiverOperation::performTranfer() {
  const std::string source = standardizePath(zipFilePath_);
  const std::string target = standardizePath(locationPath_);
  std::string error;
  bool ok = false;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    error = source + ": " + std::strerror(errno);
  } else {
    DeviceRights rights(owner_);
    if (!rights.usable()) {
      error = "the user's rights could not be taken";
    } else {
      ok = copyOnce(in.get(), target, error);
      // makeFolders also returns true when no folder was missing, so a failure of another kind
      // gets a second plain try. Each failed try overwrites error, and the last reason is the one
      // reported.
      if (!ok && makeFolders(fs::path(target).parent_path().string())) ok = copyOnce(in.get(), target, error);
      // What stands in the way goes; a removal that fails lets the unpack
      // that follows find out (and count the batch).
      if (!ok) ok = !removeAt(target) || copyOnce(in.get(), target, error);
    }
  }
  // Reached after the owner's rights have ended, which the delegate relies on: it works on files
  // in root's work folder.
  if (!delegate_ || !claimResult()) return;
  if (ok) delegate_->didFinishTransferForFile(locationPath_);
  else delegate_->didFailToTransferForFile(locationPath_, error);
}

void WifvOrodovUnarchiverOperation::performUnarchive() {
  bool ok = false;
  struct stat st {};
  // The delegate reads its own (root's) files: told before the user's rights are taken.
  const bool there = ::lstat(zipFilePath_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (there && delegate_ && !isCancelled())
    delegate_->didStartUnarchivingOfZipFileIndex(static_cast<std::int32_t>(unArchiverCount_));
  // A missing zip, or rights that cannot be taken, leaves ok false, so the batch is reported as
  // failed below.
  if (there) {
    DeviceRights rights(owner_);
    if (rights.usable()) {
      ArchiveHelper::Unpack unpack;
      unpack.stop = &stop_;
      // Called while the owner's rights are still held, so the delegate must not need root's files
      // here; it looks the line up in the record loaded before.
      unpack.fileWritten = [this](const std::string& written) {
        if (!isCancelled() && delegate_) delegate_->didCompleteArchivingOfFile(lastTwoComponents(written));
      };
      ok = ArchiveHelper::uncompressFile(zipFilePath_, locationPath_, unpack);
    }
  }
  if (!delegate_ || !claimResult()) return;
  // The number comes from the zip's name, the same text the delegate uses to find the batch's
  // record; the count stands in when the name has no such form.
  const std::string index = batchNumberOf(zipFilePath_).value_or(std::to_string(unArchiverCount_));
  if (ok) delegate_->didFinishUnArchiverForFiles(index);
  else delegate_->didFailToUnArchiverForFiles(index);
}

}  // namespace tarsel
