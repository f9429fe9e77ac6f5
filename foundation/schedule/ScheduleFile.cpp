/*
 * Loads and rewrites a list of schedule items kept as a keyed archive in one file. Reading takes
 * no lock and tells a missing file (empty list) from one it cannot decode (error), so a failed
 * read ends update() before anything is written. Both update() and write() take the lock first,
 * then share writeLocked(), which encodes the whole list.
 */
#include "foundation/schedule/ScheduleFile.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/FileLock.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/values/KeyedArchive.h"

namespace tarsel {

namespace {

// Only ENOENT counts as missing: a dangling link or a permission error must not pass for an empty
// list, which update() would then write back.
bool fileMissing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Result<std::vector<TarselScheduleItem>> ScheduleFile::read(std::vector<std::string>* notes) const {
  if (path_.empty()) return Status::error("schedule file: no path", EINVAL);
  if (fileMissing(path_)) return std::vector<TarselScheduleItem>{};
  auto bytes = readUntrustedFile(path_, maxBytes_);
  if (!bytes) return bytes.status();
  auto root = KeyedArchive::unarchive(*bytes, TarselScheduleItem::kRootKey);
  if (!root) return Status::error(path_ + ": " + root.status().context());
  std::vector<TarselScheduleItem> items;
  if (root->isNull()) return items;
  if (!root->isArray()) return Status::error(path_ + ": \"Schedules\" is not an array");
  if (root->array().size() > maxItems_)
    return Status::error(path_ + ": " + std::to_string(root->array().size()) + " items, more than the " +
                             std::to_string(maxItems_) + " allowed",
                         EFBIG);
  std::size_t index = 0;
  for (const auto& element : root->array()) {
    auto item = unarchiveObject<TarselScheduleItem>(element);
    // The index also counts skipped elements: good, bad, good yields two items and a note about
    // element 1.
    if (item) items.push_back(std::move(item).value());
    else if (notes) notes->push_back("schedule element " + std::to_string(index) + " left out: " + item.status().context());
    ++index;
  }
  return items;
}

Status ScheduleFile::writeLocked(const std::vector<TarselScheduleItem>& items) const {
  auto bytes = KeyedArchive::archivedData(archiveObjects(items), TarselScheduleItem::kRootKey, PlistFormat::Binary);
  if (!bytes) return bytes.status();
  // The temporary file (a fresh name, never an existing one) is given to the
  // owner through its descriptor before it takes the file's name.
  if (owner_) return writeFileAtomically(*fs_, path_, *bytes, kFileMode, owner_->first, owner_->second);
  return writeFileAtomically(*fs_, path_, *bytes, kFileMode);
}

Result<FileLock> ScheduleFile::takeLock() const {
  // This setting wins over a clock given to setLockWait().
  if (noLockWait_) return FileLock::tryLock(path_);
  if (!lockClock_) return FileLock::lock(path_);
  return FileLock::lockWithTimeout(path_, *lockClock_, lockTimeout_);
}

Status ScheduleFile::update(const std::function<bool(std::vector<TarselScheduleItem>&)>& change,
                            std::vector<std::string>* notes) const {
  if (path_.empty()) return Status::error("schedule file: no path", EINVAL);
  // Held in a local until return, so no other lock holder can write between the read and the
  // rename.
  auto lock = takeLock();
  if (!lock) return lock.status();
  auto items = read(notes);
  if (!items) return items.status();
  // On false, edits made to the list are dropped and the file stays untouched.
  if (!change(*items)) return Status::ok();
  return writeLocked(*items);
}

// Never reads the old file, so unlike update() it also replaces one that cannot be decoded.
Status ScheduleFile::write(const std::vector<TarselScheduleItem>& items) const {
  if (path_.empty()) return Status::error("schedule file: no path", EINVAL);
  auto lock = takeLock();
  if (!lock) return lock.status();
  return writeLocked(items);
}

}  // namespace tarsel
