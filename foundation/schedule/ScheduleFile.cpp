#include "foundation/schedule/ScheduleFile.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/FileLock.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/values/KeyedArchive.h"

namespace tarsel {

namespace {

bool fileMissing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The id of a group of the system's group file (under the system root).
std::optional<gid_t> groupId(const std::string& name) {
  std::ifstream in(underRoot("/etc/group"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string group, password, id;
    if (!std::getline(fields, group, ':') || group != name) continue;
    if (!std::getline(fields, password, ':') || !std::getline(fields, id, ':')) return std::nullopt;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9) return std::nullopt;
    return static_cast<gid_t>(std::stoul(id));
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<TarselScheduleItem>> ScheduleFile::read(std::vector<std::string>* notes) const {
  if (path_.empty()) return Status::error("schedule file: no path", EINVAL);
  if (fileMissing(path_)) return std::vector<TarselScheduleItem>{};
  auto bytes = readUntrustedFile(path_, kMaxBytes);
  if (!bytes) return bytes.status();
  auto root = KeyedArchive::unarchive(*bytes, TarselScheduleItem::kRootKey);
  if (!root) return Status::error(path_ + ": " + root.status().context());
  std::vector<TarselScheduleItem> items;
  if (root->isNull()) return items;
  if (!root->isArray()) return Status::error(path_ + ": \"Schedules\" is not an array");
  std::size_t index = 0;
  for (const auto& element : root->array()) {
    auto item = unarchiveObject<TarselScheduleItem>(element);
    if (item) items.push_back(std::move(item).value());
    else if (notes) notes->push_back("schedule element " + std::to_string(index) + " left out: " + item.status().context());
    ++index;
  }
  return items;
}

Status ScheduleFile::writeLocked(const std::vector<TarselScheduleItem>& items) const {
  auto bytes = KeyedArchive::archivedData(archiveObjects(items), TarselScheduleItem::kRootKey, PlistFormat::Binary);
  if (!bytes) return bytes.status();
  return writeFileAtomically(*fs_, path_, *bytes, kFileMode);
}

Result<FileLock> ScheduleFile::takeLock() const {
  if (!lockClock_) return FileLock::lock(path_);
  return FileLock::lockWithTimeout(path_, *lockClock_, lockTimeout_);
}

Status ScheduleFile::update(const std::function<bool(std::vector<TarselScheduleItem>&)>& change,
                            std::vector<std::string>* notes) const {
  if (path_.empty()) return Status::error("schedule file: no path", EINVAL);
  auto lock = takeLock();
  if (!lock) return lock.status();
  auto items = read(notes);
  if (!items) return items.status();
  if (!change(*items)) return Status::ok();
  return writeLocked(*items);
}

Status ScheduleFile::write(const std::vector<TarselScheduleItem>& items) const {
  if (path_.empty()) return Status::error("schedule file: no path", EINVAL);
  auto lock = takeLock();
  if (!lock) return lock.status();
  return writeLocked(items);
}

Status ScheduleFile::ensureSharedFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Status::error(folder + ": not a folder", ENOTDIR);
    return Status::ok();
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Status::fromErrno("mkdir " + folder);
  if (auto gid = groupId("tarsel"); gid && ::lchown(folder.c_str(), 0, *gid) != 0 && geteuid() == 0)
    return Status::fromErrno("chown " + folder);
  if (::chmod(folder.c_str(), kSharedFolderMode) != 0) return Status::fromErrno("chmod " + folder);
  return Status::ok();
}

}  // namespace tarsel
