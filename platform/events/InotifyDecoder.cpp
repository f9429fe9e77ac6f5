#include "platform/events/InotifyDecoder.h"

#include <sys/inotify.h>

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace tarsel {

namespace {

std::uint32_t word(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr std::size_t kHeader = 16;  // wd, mask, cookie, len

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

InotifyBlock decodeInotifyBlock(std::span<const unsigned char> bytes) {
  InotifyBlock block;
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (bytes.size() - off < kHeader) {
      block.truncated = true;
      break;
    }
    const unsigned char* p = bytes.data() + off;
    const std::uint32_t len = word(p + 12);
    if (len > bytes.size() - off - kHeader) {
      block.truncated = true;
      break;
    }
    off += kHeader + len;
    InotifyRecord r;
    r.wd = static_cast<int>(word(p));
    r.mask = word(p + 4);
    r.cookie = word(p + 8);
    if (len > 0) {
      const auto* name = reinterpret_cast<const char*>(p + kHeader);
      const void* nul = std::memchr(name, 0, len);
      if (!nul) {
        ++block.refused;
        continue;
      }
      r.name.assign(name, static_cast<const char*>(nul));
    }
    block.records.push_back(std::move(r));
  }
  return block;
}

const std::string* InotifyWatchTable::folderOf(int wd) const {
  auto it = folders_.find(wd);
  return it == folders_.end() ? nullptr : &it->second;
}

std::vector<int> InotifyWatchTable::all() const {
  std::vector<int> wds;
  for (const auto& [wd, path] : folders_) wds.push_back(wd);
  return wds;
}

std::vector<int> InotifyWatchTable::below(const std::string& folder) const {
  std::vector<int> wds;
  for (const auto& [wd, path] : folders_)
    if (path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                           path[folder.size()] == '/'))
      wds.push_back(wd);
  return wds;
}

void InotifyWatchTable::renameFolder(const std::string& from, const std::string& to) {
  for (int wd : below(from)) folders_[wd] = to + folders_[wd].substr(from.size());
}

std::vector<FileSystemEvent> InotifyWatchTable::translate(const std::vector<InotifyRecord>& records,
                                                          const FolderAppeared& appeared, const FolderLeft& left) {
  std::vector<FileSystemEvent> out;
  // Moves waiting for their other half: cookie -> index in `out`.
  std::unordered_map<std::uint32_t, std::size_t> moves;
  // The moves whose second half is in this block: a folder moved without one
  // left the watched trees.
  std::unordered_set<std::uint32_t> arriving;
  for (const auto& r : records)
    if (r.mask & IN_MOVED_TO) arriving.insert(r.cookie);
  auto add = [&](std::int32_t type, std::string p1, std::string p2 = {}) {
    FileSystemEvent e;
    e.type = type;
    e.path1 = std::move(p1);
    e.path2 = std::move(p2);
    out.push_back(std::move(e));
  };
  for (const auto& r : records) {
    if (r.mask & IN_Q_OVERFLOW) {
      add(FileSystemEvent::kOverflow, "");
      continue;
    }
    if (r.mask & IN_IGNORED) {
      remove(r.wd);
      continue;
    }
    const std::string* folder = folderOf(r.wd);
    if (!folder || r.name.empty()) continue;  // events on the watched folder itself come from its parent
    const std::string path = join(*folder, r.name);
    const bool isDir = (r.mask & IN_ISDIR) != 0;
    if (r.mask & IN_CREATE) {
      add(isDir ? FileSystemEvent::kFolderCreated : FileSystemEvent::kCreated, path);
      if (isDir && appeared) {
        auto found = appeared(path);
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      }
    }
    if (r.mask & IN_ATTRIB) add(FileSystemEvent::kAttributes, path);
    if (r.mask & IN_CLOSE_WRITE) add(FileSystemEvent::kModified, path);
    if (r.mask & IN_DELETE) add(FileSystemEvent::kDeleted, path);
    if (r.mask & IN_MOVED_FROM) {
      moves[r.cookie] = out.size();
      add(FileSystemEvent::kRenamed, path, "");
      // A folder moved out of the watched trees is watched no more from here
      // on: what is done in it after the move (later in this block too) is
      // outside the trees, not at its old paths.
      if (isDir && !arriving.count(r.cookie)) {
        for (int wd : below(path)) {
          if (left) left(wd);
          remove(wd);
        }
      }
    }
    if (r.mask & IN_MOVED_TO) {
      auto it = moves.find(r.cookie);
      if (it != moves.end()) {
        FileSystemEvent& e = out[it->second];
        e.path2 = path;
        moves.erase(it);
        if (isDir) renameFolder(e.path1, path);
      } else {
        add(FileSystemEvent::kRenamed, "", path);
        if (isDir && appeared) (void)appeared(path);  // watched from now on; its contents come as one move
      }
    }
  }
  return out;
}

}  // namespace tarsel
