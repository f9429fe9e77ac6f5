#pragma once
// InotifyDecoder: the records of one read from an inotify descriptor, and the
// translation of those records into the watcher's events over the table of
// watched folders.
//
// Decoding trusts nothing: every record length is checked against the bytes
// read, a record whose name has no NUL inside its length is refused, and a
// truncated record ends the block.
//
// Translation: create 0 (folder 7), delete 1, written and closed 4, attributes
// 2, overflow 999; the two halves of a move are paired by their cookie: both
// halves give a rename 3 with both paths, the "from" half alone a rename with
// no new path (moved out), the "to" half alone one with no old path (moved
// in). Folders renamed inside the watched trees keep their watches under the
// new name; folders that appear (created or moved in) are handed to the
// table's owner to be watched and scanned.
//
// Stateless functions and a table owned by one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "foundation/platform_api/FileSystemEvents.h"

namespace tarsel {

struct InotifyRecord {
  int wd = 0;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;
};

struct InotifyBlock {
  std::vector<InotifyRecord> records;
  bool truncated = false;   // the block ended inside a record
  std::size_t refused = 0;  // records whose name had no NUL
};

InotifyBlock decodeInotifyBlock(std::span<const unsigned char> bytes);

class InotifyWatchTable {
 public:
  // Called for a folder that appeared; returns the events of what it found
  // inside (the owner adds watches for it and its sub-folders).
  using FolderAppeared = std::function<std::vector<FileSystemEvent>(const std::string& folder)>;
  // Called for a watch descriptor whose folder left the watched trees.
  using FolderLeft = std::function<void(int wd)>;

  void add(int wd, const std::string& folder) { folders_[wd] = folder; }
  void remove(int wd) { folders_.erase(wd); }
  const std::string* folderOf(int wd) const;
  std::size_t size() const { return folders_.size(); }
  void clear() { folders_.clear(); }
  std::vector<int> all() const;
  // Every descriptor whose folder is `folder` or lies below it.
  std::vector<int> below(const std::string& folder) const;

  std::vector<FileSystemEvent> translate(const std::vector<InotifyRecord>& records, const FolderAppeared& appeared,
                                         const FolderLeft& left);

 private:
  void renameFolder(const std::string& from, const std::string& to);
  std::map<int, std::string> folders_;
};

}  // namespace tarsel
